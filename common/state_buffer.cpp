// SPDX-License-Identifier: MIT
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

bool isLineBreak(char c)
{
    return c == '\r' || c == '\n';
}

// How many bytes a and b have alike from their starts (forward) or from
// their ends (backward), compared in blocks: a loaded file is compared with
// the last one whole at every change.
constexpr qsizetype kCompareBlock = 4096;

qsizetype commonPrefix(QByteArrayView a, QByteArrayView b)
{
    const qsizetype most = std::min(a.size(), b.size());
    qsizetype at = 0;
    while (at + kCompareBlock <= most && std::memcmp(a.data() + at, b.data() + at, kCompareBlock) == 0)
        at += kCompareBlock;
    while (at < most && a[at] == b[at])
        ++at;
    return at;
}

qsizetype commonSuffix(QByteArrayView a, QByteArrayView b, qsizetype most)
{
    const char* const aEnd = a.data() + a.size();
    const char* const bEnd = b.data() + b.size();
    qsizetype at = 0;
    while (at + kCompareBlock <= most
        && std::memcmp(aEnd - at - kCompareBlock, bEnd - at - kCompareBlock, kCompareBlock) == 0)
        at += kCompareBlock;
    while (at < most && aEnd[-at - 1] == bEnd[-at - 1])
        ++at;
    return at;
}

// Whether a line starts at at: the text's start, or just after an LF, or
// after a CR with no LF after it.
bool lineStartsAt(QByteArrayView text, qsizetype at)
{
    if (at == 0)
        return true;
    const char c = text[at - 1];
    return c == '\n' || (c == '\r' && (at == text.size() || text[at] != '\n'));
}

qsizetype count(QByteArrayView text, char c, bool unlessLfFollows)
{
    qsizetype n = 0;
    const char* const end = text.data() + text.size();
    for (const char* from = text.data(); from < end;) {
        const auto* hit = static_cast<const char*>(std::memchr(from, c, size_t(end - from)));
        if (!hit)
            break;
        if (!unlessLfFollows || hit + 1 == end || hit[1] != '\n')
            ++n;
        from = hit + 1;
    }
    return n;
}

} // namespace

QByteArrayView firstLineOfFile(QByteArrayView file)
{
    const auto end = std::find_if(file.begin(), file.end(), isLineBreak);
    return file.first(end - file.begin());
}

qsizetype lineBreakCount(QByteArrayView text)
{
    return count(text, '\n', false) + count(text, '\r', true);
}

LineChange changedLines(QByteArrayView before, QByteArrayView after)
{
    const qsizetype prefix = commonPrefix(before, after);
    if (prefix == before.size() && prefix == after.size())
        return { prefix, prefix, prefix };
    // Back to the start of the line the first difference is in, then on to
    // the end of the line the last difference is in, counted from the
    // texts' ends, where they are alike: each a place where a line starts in
    // both texts.
    qsizetype from = prefix;
    while (!(lineStartsAt(before, from) && lineStartsAt(after, from)))
        --from;
    const qsizetype suffix = commonSuffix(before, after, std::min(before.size(), after.size()) - prefix);
    const qsizetype beforeEnd = before.size() - suffix;
    const qsizetype afterEnd = after.size() - suffix;
    qsizetype k = 0;
    while (k < suffix && !(lineStartsAt(before, beforeEnd + k) && lineStartsAt(after, afterEnd + k)))
        ++k;
    return { from, beforeEnd + k, afterEnd + k };
}

QString shownText(QByteArrayView text)
{
    QString shown = QString::fromLocal8Bit(text);
    QChar* const begin = shown.data();
    const QChar* const end = begin + shown.size();
    QChar* to = begin;
    for (const QChar* from = begin; from < end; ++from) {
        if (*from == u'\r') {
            *to++ = u'\n';
            if (from + 1 < end && from[1] == u'\n')
                ++from;
        } else {
            *to++ = *from;
        }
    }
    shown.truncate(to - begin);
    return shown;
}

bool hasWordLongerThan(QByteArrayView text, qsizetype length)
{
    qsizetype run = 0;
    for (const char c : text) {
        run = (c == ' ' || c == '\t' || isLineBreak(c)) ? 0 : run + 1;
        if (run > length)
            return true;
    }
    return false;
}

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
