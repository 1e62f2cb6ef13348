// Whole-file reads and writes with the sharing rules the lamp programs rely
// on: a read lets other readers in but no writer, a write keeps everybody
// out. Files are opened, read or written whole, and closed inside one call.
#pragma once

#include <QByteArray>

#include <chrono>
#include <stdexcept>
#include <string>

namespace platform {

// A file operation that failed; what() is the message the user is shown,
// in the locale's encoding (paths are bytes and need not be UTF-8).
class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How long a read or write waits for a conflicting lock before it fails,
// unless the caller passes its own wait. Each side holds its lock only for
// one whole read or write, so a real conflict lasts microseconds; a longer
// one is reported.
inline constexpr std::chrono::milliseconds kLockWait{100};

// The largest file readFileShared reads: a state file is a line or a few,
// and reading, comparing and showing a bigger one would stall a reader that
// loads it twenty times a second. A bigger file is refused, never cut.
inline constexpr qsizetype kMaxReadSize = 1024 * 1024;

// Reads the whole regular file under a shared lock, waiting at most
// lockWait for a writer's lock. A file of more than kMaxReadSize bytes is
// refused without being read whole.
// Throws FileError "Cannot open file "<full path>". <reason>".
QByteArray readFileShared(const std::string& name, std::chrono::milliseconds lockWait = kLockWait);

// Creates or rewrites the regular file with exactly bytes, under an
// exclusive lock. The file is truncated only once the lock is held, so a
// reader never sees it cut short; on failure before that it is unchanged.
// Throws FileError "Cannot create file "<full path>". <reason>".
void writeFileExclusive(const std::string& name, const QByteArray& bytes);

// The system's text for errno value, without trailing blanks, line breaks
// and full stops.
std::string systemErrorText(int errnoValue);

} // namespace platform
