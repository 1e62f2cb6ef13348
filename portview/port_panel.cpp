// SPDX-License-Identifier: MIT
#include "portview/port_panel.h"

#include <QMouseEvent>
#include <QPainter>
#include <QRadialGradient>

namespace portview {

// Draws one byte as eight indicators and a lamp, and turns left clicks on the indicators into
// requests. The painting and the hit test take their positions from the same function, so a click
// matches what is drawn. A click only emits a signal and leaves the byte as it is; the picture
// changes when the owner passes a new value in.
PortPanel::PortPanel(QWidget* parent)
    : QWidget(parent)
{
    // 400 pixels wide: eight cells of 40, then 80 for the lamp, whose centre at x 360 is the
    // middle of that part.
    setFixedSize(8 * kCell + 80, 84);
    setCursor(Qt::PointingHandCursor);
}

void PortPanel::setValue(int value)
{
    if (value == value_)
        return;
    value_ = value;
    update();
}

QPoint PortPanel::indicatorCentre(int line)
{
    // The highest bit comes first, as in a written binary number: D7 is centred at x 20, D0 at x
    // 300.
    return { (7 - line) * kCell + kCell / 2, kIndicatorY };
}

void PortPanel::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The bits of -1 are all set, so without this test a missing value would show every line high
    // and the lamp lit.
    const bool known = value_ >= 0;

    for (int line = 0; line < 8; ++line) {
        const QPoint c = indicatorCentre(line);
        // Value 5 (binary 101) makes D0 and D2 high.
        const bool high = known && (value_ >> line) & 1;
        p.setPen(QPen(QColor(40, 40, 40), 2));
        p.setBrush(!known ? QColor(0, 0, 0, 0) : high ? QColor(40, 220, 60) : QColor(70, 80, 70));
        p.drawEllipse(c, kRadius, kRadius);
        p.setPen(palette().color(QPalette::WindowText));
        p.drawText(QRect(c.x() - kCell / 2, c.y() + kRadius + 2, kCell, 18), Qt::AlignCenter,
            QStringLiteral("D%1").arg(line));
        p.drawText(QRect(c.x() - kCell / 2, c.y() + kRadius + 18, kCell, 18), Qt::AlignCenter,
            known ? QString::number(high ? 1 : 0) : QStringLiteral("-"));
    }

    // The lamp: a bulb over a screw base, lit while D0 is high.
    const bool lit = known && (value_ & 1);
    const QPointF bulb(kLampX, kLampY - 6);
    const qreal r = 20;
    if (lit) {
        QRadialGradient glow(bulb, r * 1.8);
        glow.setColorAt(0, QColor(255, 240, 120, 200));
        glow.setColorAt(1, QColor(255, 240, 120, 0));
        p.setPen(Qt::NoPen);
        p.setBrush(glow);
        p.drawEllipse(bulb, r * 1.8, r * 1.8);
    }
    p.setPen(QPen(QColor(60, 60, 60), 2));
    p.setBrush(lit ? QColor(255, 225, 40) : QColor(150, 150, 150));
    p.drawEllipse(bulb, r, r);
    p.setBrush(QColor(120, 110, 100));
    p.drawRect(QRectF(bulb.x() - 9, bulb.y() + r - 2, 18, 16));
    p.setPen(QPen(QColor(60, 60, 60), 1));
    for (int i = 1; i < 4; ++i)
        p.drawLine(
            QPointF(bulb.x() - 9, bulb.y() + r - 2 + 4 * i), QPointF(bulb.x() + 9, bulb.y() + r - 2 + 4 * i));
}

void PortPanel::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    const QPoint at = event->position().toPoint();
    for (int line = 0; line < 8; ++line) {
        const QPoint d = at - indicatorCentre(line);
        // Compares squared distances, so no root is needed. The target reaches 4 pixels beyond the
        // circle, 16 in all; with centres 40 apart no two targets overlap, so the first hit is the
        // only one.
        if (d.x() * d.x() + d.y() * d.y() <= (kRadius + 4) * (kRadius + 4)) {
            emit lineClicked(line);
            return;
        }
    }
}

} // namespace portview
