// The multi-line text control that holds a program's state buffer.
//
// The buffer is bytes and the bytes are the truth: they are loaded from and
// saved to the state file exactly. The control shows them decoded with the
// locale's encoding, at most the first kShownLimit bytes of them; what the
// user types replaces the shown part, encoded back the same way with CR LF
// line breaks, and the part not shown stays after it.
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

    QByteArray bytes() const { return bytes_; }
    void setBytes(const QByteArray& bytes);

    // How much of the buffer the control shows. The clock's memo has room
    // for two lines; laying out a long line costs about the square of its
    // length (a single line of 8 KiB takes 10-17 ms, of 64 KiB most of a
    // second), while 2 KiB takes about 2 ms at worst and still scrolls far
    // past what the memo can show.
    static constexpr qsizetype kShownLimit = 2 * 1024;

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

    QByteArray bytes_;
    qsizetype shownSize_ = 0; // bytes_ up to here is what the control shows
    QByteArray loadedFile_; // the file's bytes as last loaded into bytes_; empty once bytes_ changed since
    bool showingBytes_ = false;
};

} // namespace lamp
