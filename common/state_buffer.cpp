#include "common/state_buffer.h"

#include <algorithm>
#include <cstring>

namespace lamp {
namespace {

constexpr QByteArrayView kLineBreak { "\r\n" };

// Where the first CR LF starts, or -1. The keeper asks twice a tick, so
// this is a memchr for CR rather than a general search.
qsizetype firstLineBreak(QByteArrayView buffer)
{
    const char* const start = buffer.data();
    const char* const end = start + buffer.size();
    for (const char* from = start; from < end;) {
        const auto* cr = static_cast<const char*>(std::memchr(from, '\r', size_t(end - from)));
        if (!cr || cr + 1 == end)
            return -1;
        if (cr[1] == '\n')
            return cr - start;
        from = cr + 1;
    }
    return -1;
}

} // namespace

QByteArray normaliseLineBreaks(QByteArrayView text)
{
    QByteArray out;
    out.reserve(text.size() + text.size() / 8);
    const char* from = text.data();
    const char* const end = from + text.size();
    // Copies the text between line breaks in runs: the loader does this to a
    // whole file twenty times a second.
    while (from < end) {
        const char* brk = std::find_if(from, end, [](char c) { return c == '\r' || c == '\n'; });
        out.append(from, brk - from);
        if (brk == end)
            break;
        out += kLineBreak;
        from = brk + ((*brk == '\r' && brk + 1 < end && brk[1] == '\n') ? 2 : 1);
    }
    return out;
}

QByteArrayView firstLine(QByteArrayView buffer)
{
    const qsizetype end = firstLineBreak(buffer);
    return end < 0 ? buffer : buffer.first(end);
}

QByteArray withFirstLine(QByteArrayView buffer, QByteArrayView line)
{
    const qsizetype end = firstLineBreak(buffer);
    QByteArray out = line.toByteArray();
    if (end >= 0)
        out += buffer.sliced(end);
    return out;
}

} // namespace lamp
