#include "state_memo.h"

#include "shared_file.h"
#include "state_buffer.h"

namespace lamp {

StateMemo::StateMemo(QWidget* parent) : QPlainTextEdit(parent)
{
    connect(this, &QPlainTextEdit::textChanged, this, &StateMemo::takeTypedText);
}

void StateMemo::setBytes(const QByteArray& bytes)
{
    bytes_ = bytes;
    showingBytes_ = true;
    QString shown = QString::fromLocal8Bit(bytes);
    shown.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    setPlainText(shown);
    showingBytes_ = false;
}

void StateMemo::takeTypedText()
{
    if (showingBytes_)
        return;
    bytes_ = normaliseLineBreaks(toPlainText().toLocal8Bit());
}

void StateMemo::loadFromFile(const std::string& name)
{
    const QByteArray text = normaliseLineBreaks(platform::readFileShared(name));
    if (text != bytes_)
        setBytes(text);
    viewport()->update();
}

QByteArray StateMemo::firstLine() const
{
    return lamp::firstLine(bytes_);
}

void StateMemo::setFirstLine(QByteArrayView line)
{
    setBytes(withFirstLine(bytes_, line));
}

void StateMemo::saveToFile(const std::string& name) const
{
    platform::writeFileExclusive(name, bytes_);
}

} // namespace lamp
