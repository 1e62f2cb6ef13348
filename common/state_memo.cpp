// SPDX-License-Identifier: MIT
#include "common/state_memo.h"

#include "common/state_buffer.h"

#include <algorithm>

#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>

namespace lamp {

StateMemo::StateMemo(QWidget* parent)
    : QPlainTextEdit(parent)
{
    connect(this, &QPlainTextEdit::textChanged, this, &StateMemo::takeTypedText);
}

QByteArray StateMemo::bytes() const
{
    return raw_ ? normaliseLineBreaks(text_) : text_;
}

void StateMemo::setText(const QByteArray& text, bool raw)
{
    text_ = text;
    raw_ = raw;
    firstLine_ = raw ? firstLineOfFile(text_) : lamp::firstLine(text_);
}

void StateMemo::setBytes(const QByteArray& bytes)
{
    const QByteArray before = text_;
    setText(bytes, false);
    if (shownIsText_)
        showChange(before, bytes);
    else
        showAll(bytes);
}

void StateMemo::wrapFor(QByteArrayView shown)
{
    if (wordWrapMode() != QTextOption::WrapAnywhere && hasWordLongerThan(shown, kLongWord))
        setWordWrapMode(QTextOption::WrapAnywhere);
}

void StateMemo::keepLayouts(int firstBlock, qsizetype blocks)
{
    QTextBlock block = document()->findBlockByNumber(firstBlock);
    for (qsizetype n = 0; n < blocks && block.isValid(); ++n, block = block.next()) {
        if (block.length() > kLongLine)
            block.layout()->setCacheEnabled(true);
    }
}

void StateMemo::showAll(const QByteArray& text)
{
    wrapFor(text);
    showing_ = true;
    setPlainText(shownText(text));
    showing_ = false;
    keepLayouts(0, document()->blockCount());
    shownIsText_ = true;
    shownBlocks_ = document()->blockCount();
}

void StateMemo::showChange(QByteArrayView before, QByteArrayView after)
{
    const LineChange change = changedLines(before, after);
    const QByteArrayView removed = before.sliced(change.from, change.beforeEnd - change.from);
    const QByteArrayView added = after.sliced(change.from, change.afterEnd - change.from);
    const QString old = shownText(removed);
    const QString shown = shownText(added);
    // Line breaks written another way, or bytes that decode alike.
    if (shown == old)
        return;
    QTextDocument* const doc = document();
    // A decoded character that Qt takes for a paragraph's end (U+2029)
    // makes more blocks than lines; the lines are then found no more.
    if (doc->blockCount() != shownBlocks_) {
        showAll(after.toByteArray());
        return;
    }
    wrapFor(added);
    // Only the characters that differ: an edit that touches a block's end
    // lays out the next block again, which for a line of a megabyte takes
    // most of a second.
    const qsizetype most = std::min(old.size(), shown.size());
    qsizetype head = 0;
    while (head < most && old[head] == shown[head])
        ++head;
    qsizetype tail = 0;
    while (tail < most - head && old[old.size() - 1 - tail] == shown[shown.size() - 1 - tail])
        ++tail;
    const int firstBlock = int(lineBreakCount(before.first(change.from)));
    const int at = doc->findBlockByNumber(firstBlock).position();
    QTextCursor cursor(doc);
    cursor.setPosition(at + int(head));
    cursor.setPosition(at + int(old.size() - tail), QTextCursor::KeepAnchor);
    showing_ = true;
    // A load is not the user's edit, so it is not undone with theirs; like
    // setPlainText, it clears what could be undone.
    doc->setUndoRedoEnabled(false);
    cursor.insertText(shown.sliced(head, shown.size() - head - tail));
    doc->setUndoRedoEnabled(true);
    showing_ = false;
    shownBlocks_ += lineBreakCount(added) - lineBreakCount(removed);
    keepLayouts(firstBlock, lineBreakCount(added) + 1);
}

void StateMemo::takeTypedText()
{
    if (showing_)
        return;
    setText(normaliseLineBreaks(toPlainText().toLocal8Bit()), false);
    shownIsText_ = false;
}

void StateMemo::takeLoadedText(const QByteArray& file)
{
    // The same bytes as the last load, with the buffer untouched since.
    if (raw_ && file == text_)
        return;
    if (shownIsText_)
        showChange(text_, file);
    else if (normaliseLineBreaks(file) != text_)
        showAll(file);
    setText(file, true);
    shownIsText_ = true;
    // No repaint of its own: a changed text repaints its lines, and an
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
    return firstLine_;
}

void StateMemo::setFirstLine(QByteArrayView line)
{
    setBytes(withFirstLine(bytes(), line));
}

void StateMemo::saveToFile(const std::string& name)
{
    platform::writeFileExclusive(name, bytes(), kStateFileRules);
}

void StateMemo::saveToFile(platform::FileUpdate& update)
{
    update.write(bytes());
}

} // namespace lamp
