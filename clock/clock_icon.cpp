// SPDX-License-Identifier: MIT
#include "clock/clock_icon.h"

#include <QFont>
#include <QPainter>
#include <QPen>

#include <cmath>
#include <numbers>

// Paints the face from back to front, ring, numerals, then hands, so a later shape covers an
// earlier one where they cross.
QImage drawClockIcon()
{
    QImage icon(32, 32, QImage::Format_RGB888);
    // A new QImage's pixels are uninitialised, so the fill has to come before any drawing.
    icon.fill(Qt::black);
    QPainter painter(&icon);
    painter.setRenderHint(QPainter::Antialiasing, false);

    painter.setPen(QPen(QColor(255, 0, 0), 2));
    painter.drawEllipse(QRectF(2, 2, 27, 27));

    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(8);
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(QColor(0, 128, 128));
    painter.drawText(QRect(4, 11, 8, 10), Qt::AlignCenter, QStringLiteral("9"));
    painter.drawText(QRect(20, 11, 8, 10), Qt::AlignCenter, QStringLiteral("3"));
    painter.drawText(QRect(12, 19, 8, 10), Qt::AlignCenter, QStringLiteral("6"));

    const QPointF centre(15.5, 15.5);
    painter.setPen(QPen(QColor(255, 255, 0), 2));
    painter.drawLine(centre, QPointF(15.5, 5));
    // Half past one on the dial: 45 degrees clockwise from twelve.
    const double angle = 45.0 * std::numbers::pi / 180.0;
    painter.setPen(QPen(QColor(255, 0, 255), 2));
    // y grows downwards, hence the minus: sine and cosine of 45 degrees are about 0.707, so the
    // tip lies near (21.9, 9.1).
    painter.drawLine(centre, centre + QPointF(std::sin(angle) * 9, -std::cos(angle) * 9));
    painter.end();
    return icon;
}
