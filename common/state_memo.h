// SPDX-License-Identifier: MIT
// The multi-line text control that holds a program's state buffer.
//
// The buffer is bytes and the bytes are the truth: they are loaded from and
// saved to the state file exactly. The control shows all of them decoded
// with the locale's encoding; what the user types becomes the buffer,
// encoded back the same way with CR LF line breaks.
//
// A file loaded twenty times a second may hold a megabyte, so a load does
// only what the tick and the control need: it keeps the file's bytes as
// they are (their line breaks are normalised only when the buffer is asked
// for whole, as a save does), finds the first line in them, and changes in
// the control only the lines that changed since the last load.
#pragma once

#include "common/state_file.h"
#include "platform/shared_file.h"

#include <QByteArray>
#include <QPlainTextEdit>

#include <chrono>
#include <string>

namespace lamp {

class StateMemo : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit StateMemo(QWidget* parent = nullptr);

    QByteArray bytes() const;
    void setBytes(const QByteArray& bytes);

    // A word longer than this (bytes without a blank) makes the control
    // wrap its lines anywhere rather than at word boundaries: Qt lays out a
    // word too long for a line in time that grows with the square of its
    // length (64 KiB take seconds, a megabyte many minutes), anywhere in
    // time that grows with the length.
    static constexpr qsizetype kLongWord = 256;

    // A line longer than this keeps its layout between repaints. Qt lays
    // out a line for each repaint that shows a part of it, unless told to
    // keep it: a line of a megabyte would take 10 ms a repaint. Kept, such
    // a line takes some 25 bytes a character.
    static constexpr qsizetype kLongLine = 16 * 1024;

    // Loads the whole file, normalising its line breaks. A text equal to the
    // buffer's is not set again, so caret, selection and scroll stay.
    // Waits at most lockWait for a writer's lock.
    // Throws platform::FileError, leaving the buffer as it was.
    void loadFromFile(const std::string& name, std::chrono::milliseconds lockWait = platform::kLockWait);
    // The same through read, whose lock stays until it is destroyed.
    void loadFromFile(platform::HeldRead& read, const std::string& name, std::chrono::milliseconds lockWait);

    // Loads the file as it is within update, for the save that follows: as
    // loadFromFile, but a missing file gives the empty buffer, which the
    // save then creates. The save leaves a file changed meanwhile alone
    // instead of overwriting what was not read.
    void reloadFromFile(platform::FileUpdate& update);

    // A view into the buffer: valid until the buffer next changes.
    QByteArrayView firstLine() const;
    void setFirstLine(QByteArrayView line);

    // Writes the buffer exactly, adding nothing. Throws platform::FileError,
    // leaving the file as it was.
    void saveToFile(const std::string& name);
    // The same within update, after reloadFromFile(update).
    void saveToFile(platform::FileUpdate& update);

private:
    void takeTypedText();
    void takeLoadedText(const QByteArray& file);
    // Makes text the buffer, raw when it is a file's bytes as loaded.
    void setText(const QByteArray& text, bool raw);
    // Shows text in place of what the control shows.
    void showAll(const QByteArray& text);
    // Shows after where the control shows before, changing only the lines
    // that differ.
    void showChange(QByteArrayView before, QByteArrayView after);
    void wrapFor(QByteArrayView shown);
    // Lets the long ones among the blocks from firstBlock on keep their layouts.
    void keepLayouts(int firstBlock, qsizetype blocks);

    QByteArray text_; // the buffer, or the file as loaded while raw_
    bool raw_ = false; // text_ is a file's bytes, line breaks not normalised
    bool shownIsText_ = true; // the control shows text_, not text typed since
    qsizetype shownBlocks_ = 1; // the document's blocks while it shows text_ as lines
    QByteArrayView firstLine_; // into text_
    bool showing_ = false; // the control is being set, not typed into
};

} // namespace lamp
