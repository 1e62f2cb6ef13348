#include "state_buffer.h"

namespace lamp {
namespace {

constexpr QByteArrayView kLineBreak{"\r\n"};

} // namespace

QByteArray normaliseLineBreaks(QByteArrayView text)
{
    QByteArray out;
    out.reserve(text.size() + text.size() / 8);
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r') {
            out += kLineBreak;
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else if (c == '\n') {
            out += kLineBreak;
        } else {
            out += c;
        }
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
