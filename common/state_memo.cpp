#include "common/state_memo.h"

#include "common/state_buffer.h"

namespace lamp {
namespace {

// Where the shown part of bytes ends: all of it when it is short, else at
// kShownLimit moved back so as not to split a CR LF pair or a UTF-8
// character, which would not decode and encode back to the same bytes.
qsizetype shownSizeOf(const QByteArray& bytes)
{
    qsizetype end = bytes.size();
    if (end <= StateMemo::kShownLimit)
        return end;
    end = StateMemo::kShownLimit;
    for (int back = 0; back < 3 && (static_cast<unsigned char>(bytes[end]) & 0xc0) == 0x80; ++back)
        --end;
    if (bytes[end - 1] == '\r')
        --end;
    return end;
}

} // namespace

StateMemo::StateMemo(QWidget* parent)
    : QPlainTextEdit(parent)
{
    connect(this, &QPlainTextEdit::textChanged, this, &StateMemo::takeTypedText);
}

void StateMemo::setBytes(const QByteArray& bytes)
{
    loadedFile_.clear();
    bytes_ = bytes;
    shownSize_ = shownSizeOf(bytes);
    showingBytes_ = true;
    QString shown = QString::fromLocal8Bit(QByteArrayView(bytes).first(shownSize_));
    shown.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    setPlainText(shown);
    showingBytes_ = false;
}

void StateMemo::takeTypedText()
{
    if (showingBytes_)
        return;
    QByteArray typed = normaliseLineBreaks(toPlainText().toLocal8Bit());
    const qsizetype typedSize = typed.size();
    bytes_ = typed.append(QByteArrayView(bytes_).sliced(shownSize_));
    shownSize_ = typedSize;
    loadedFile_.clear();
}

void StateMemo::takeLoadedText(const QByteArray& file)
{
    // The same bytes as the last load, with the buffer untouched since:
    // normalising and comparing them again would give the same answer.
    if (file.isEmpty() || file != loadedFile_) {
        const QByteArray text = normaliseLineBreaks(file);
        if (text != bytes_)
            setBytes(text);
        loadedFile_ = file;
    }
    // No repaint of its own: a replaced text repaints itself, and an
    // unchanged one already stands on the screen, repainted whenever the
    // window system asks.
}

void StateMemo::loadFromFile(const std::string& name, std::chrono::milliseconds lockWait)
{
    takeLoadedText(platform::readFileShared(name, kStateFileRules, lockWait));
}

void StateMemo::loadFromFile(
    platform::HeldRead& read, const std::string& name, std::chrono::milliseconds lockWait)
{
    takeLoadedText(read.read(name, kStateFileRules, lockWait));
}

void StateMemo::reloadFromFile(platform::FileUpdate& update)
{
    takeLoadedText(update.read().bytes);
}

QByteArrayView StateMemo::firstLine() const
{
    return lamp::firstLine(bytes_);
}

void StateMemo::setFirstLine(QByteArrayView line)
{
    setBytes(withFirstLine(bytes_, line));
}

void StateMemo::saveToFile(const std::string& name)
{
    platform::writeFileExclusive(name, bytes_, kStateFileRules);
}

void StateMemo::saveToFile(platform::FileUpdate& update)
{
    update.write(bytes_);
}

} // namespace lamp
