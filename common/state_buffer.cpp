#include "state_buffer.h"

#include <algorithm>

namespace lamp {
namespace {

constexpr QByteArrayView kLineBreak{"\r\n"};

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

QByteArray firstLine(QByteArrayView buffer)
{
    const qsizetype end = buffer.indexOf(kLineBreak);
    return (end < 0 ? buffer : buffer.first(end)).toByteArray();
}

QByteArray withFirstLine(QByteArrayView buffer, QByteArrayView line)
{
    const qsizetype end = buffer.indexOf(kLineBreak);
    QByteArray out = line.toByteArray();
    if (end >= 0)
        out += buffer.sliced(end);
    return out;
}

} // namespace lamp
