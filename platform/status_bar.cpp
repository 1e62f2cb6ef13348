// SPDX-License-Identifier: MIT
#include "platform/status_bar.h"

#include <QPaintEvent>
#include <QPainter>
#include <QStyle>

namespace platform {

namespace {
// Draws a row of sunken text panels whose widths stay fixed when the bar is resized. The bar keeps
// a panel and its width at the same index of two lists and lays out the row after an addition or a
// resize. A new text passes through the bar to its panel, which schedules a repaint only if the
// text differs.
constexpr int kIndent = 2; // pixels between the frame and the text
}

StatusPanel::StatusPanel(QWidget* parent)
    : QFrame(parent)
{
    setFrameStyle(QFrame::Panel | QFrame::Sunken);
    // Every pixel is painted here, so Qt paints nothing behind the panel.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void StatusPanel::setText(const QString& text)
{
    if (text == text_)
        return;
    text_ = text;
    update(contentsRect());
}

void StatusPanel::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    painter.fillRect(event->rect(), palette().brush(backgroundRole()));
    // A repaint asked for by setText stays inside the frame, so the frame is drawn only when the
    // exposed area reaches it.
    if (!contentsRect().contains(event->rect()))
        drawFrame(&painter);
    const QRect textRect = contentsRect().adjusted(kIndent, 0, 0, 0);
    style()->drawItemText(&painter, textRect, Qt::AlignLeft | Qt::AlignVCenter, palette(), isEnabled(), text_,
        foregroundRole());
}

StatusBar::StatusBar(QWidget* parent)
    : QFrame(parent)
{
    setAutoFillBackground(true);
}

void StatusBar::addPanel(int width)
{
    auto* panel = new StatusPanel(this);
    panels_.append(panel);
    widths_.append(width);
    layOutPanels();
}

QString StatusBar::panelText(int index) const
{
    return panels_.value(index) ? panels_[index]->text() : QString();
}

void StatusBar::setPanelText(int index, const QString& text)
{
    // value() gives null for an index out of range, so such a call does nothing.
    if (StatusPanel* panel = panels_.value(index))
        panel->setText(text);
}

void StatusBar::resizeEvent(QResizeEvent* event)
{
    QFrame::resizeEvent(event);
    layOutPanels();
}

void StatusBar::layOutPanels()
{
    int left = 0;
    for (qsizetype i = 0; i < panels_.size(); ++i) {
        // Widths 100 and 50 put panels at x 0 and 100, 98 and 48 pixels wide: a 2-pixel gap
        // follows each.
        panels_[i]->setGeometry(left, 2, widths_[i] - 2, height() - 2);
        left += widths_[i];
    }
}

} // namespace platform
