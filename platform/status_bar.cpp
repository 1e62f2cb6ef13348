#include "status_bar.h"

namespace platform {

StatusBar::StatusBar(QWidget* parent) : QFrame(parent)
{
    setAutoFillBackground(true);
}

void StatusBar::addPanel(int width)
{
    auto* panel = new QLabel(this);
    panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    panel->setIndent(2);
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
    if (QLabel* panel = panels_.value(index))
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
        panels_[i]->setGeometry(left, 2, widths_[i] - 2, height() - 2);
        left += widths_[i];
    }
}

} // namespace platform
