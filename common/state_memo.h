// The multi-line text control that holds a program's state buffer.
//
// The buffer is bytes and the bytes are the truth: they are loaded from and
// saved to the state file exactly. The control shows them decoded with the
// locale's encoding; what the user types replaces them, encoded back the
// same way with CR LF line breaks.
#pragma once

#include "shared_file.h"

#include <QByteArray>
#include <QPlainTextEdit>

#include <optional>
#include <string>

namespace lamp {

class StateMemo : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit StateMemo(QWidget* parent = nullptr);

    QByteArray bytes() const { return bytes_; }
    void setBytes(const QByteArray& bytes);

    // Loads the whole file, normalising its line breaks. A text equal to the
    // buffer's is not set again, so caret, selection and scroll stay.
    // Throws platform::FileError, leaving the buffer as it was.
    void loadFromFile(const std::string& name);

    // Loads the file as it is now, for a save that follows: as loadFromFile,
    // but a missing file gives the empty buffer, which the save then
    // creates. What the file held is remembered, so that the save leaves a
    // file changed meanwhile alone instead of overwriting what was not read.
    void reloadFromFile(const std::string& name);

    QByteArray firstLine() const;
    void setFirstLine(QByteArrayView line);

    // Writes the buffer exactly, adding nothing; after reloadFromFile, only
    // while the file still holds what was read. Throws platform::FileError,
    // leaving the file as it was.
    void saveToFile(const std::string& name);

private:
    void takeTypedText();
    void takeLoadedText(const QByteArray& fileBytes);

    QByteArray bytes_;
    bool showingBytes_ = false;
    // What the file held at reloadFromFile, the base of the next save.
    std::optional<platform::FileContent> readFromFile_;
};

} // namespace lamp
