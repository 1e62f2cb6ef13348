#include "state_memo.h"

#include "state_buffer.h"

#include <utility>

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

void StateMemo::takeLoadedText(const QByteArray& fileBytes)
{
    const QByteArray text = normaliseLineBreaks(fileBytes);
    if (text != bytes_)
        setBytes(text);
    viewport()->update();
}

void StateMemo::loadFromFile(const std::string& name)
{
    takeLoadedText(platform::readFileShared(name));
    readFromFile_.reset();
}

void StateMemo::reloadFromFile(const std::string& name)
{
    platform::FileContent content = platform::readFileIfExists(name);
    takeLoadedText(content.bytes);
    readFromFile_ = std::move(content);
}

QByteArray StateMemo::firstLine() const
{
    return lamp::firstLine(bytes_);
}

void StateMemo::setFirstLine(QByteArrayView line)
{
    setBytes(withFirstLine(bytes_, line));
}

void StateMemo::saveToFile(const std::string& name)
{
    platform::writeFileExclusive(name, bytes_, readFromFile_ ? &*readFromFile_ : nullptr);
    readFromFile_ = platform::FileContent{true, bytes_};
}

} // namespace lamp
