#include "form.h"

#include <QFont>
#include <QPalette>

namespace platform {

Form::Form(QWidget* parent) : QWidget(parent)
{
    setAutoFillBackground(true);
}

void Form::setColour(const QColor& colour)
{
    QPalette colours = palette();
    colours.setColor(QPalette::Window, colour);
    setPalette(colours);
}

void Form::useDesignFont()
{
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(11);
    setFont(font);
}

} // namespace platform
