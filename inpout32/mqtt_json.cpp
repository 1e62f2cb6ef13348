// SPDX-License-Identifier: MIT
#include "inpout32/mqtt_json.h"

#include <charconv>
#include <cmath>
#include <unordered_set>

namespace inpout32::mqtt {

// A strict recursive-descent reader that turns one JSON text into a Json tree, or fails as a
// whole. parseJson checks the size and calls document(), which reads one value and accepts nothing
// but blanks around it. value() picks the reader by the next character, and object() and array()
// call it again for what they hold, passing the depth along. The readers share text_ and at_, and
// on success leave at_ just past what they read. On failure at_ and the output may be half
// changed, so a false goes straight up and parseJson drops the tree.
class JsonReader {
public:
    explicit JsonReader(std::string_view text)
        : text_(text)
    {
    }

    bool document(Json& out)
    {
        blanks();
        if (!value(out, 0))
            return false;
        blanks();
        return at_ == text_.size();
    }

private:
    std::string_view text_;
    size_t at_ = 0;

    bool more() const { return at_ < text_.size(); }
    // Needs more() to hold; the callers test it first.
    char peek() const { return text_[at_]; }

    void blanks()
    {
        while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
            ++at_;
    }

    bool literal(std::string_view word)
    {
        // Near the end substr gives a shorter piece, which is unequal, so this does not read past
        // the text. Letters after the word, as in "truex", are left for the caller, which finds
        // neither a separator nor the end there.
        if (text_.substr(at_, word.size()) != word)
            return false;
        at_ += word.size();
        return true;
    }

    // depth counts the objects and arrays already open around this value; a plain value adds none.
    bool value(Json& out, int depth)
    {
        if (!more())
            return false;
        switch (peek()) {
        case '{':
            return object(out, depth + 1);
        case '[':
            return array(out, depth + 1);
        case '"':
            out.type_ = Json::String;
            return string(out.string_);
        case 't':
            out.type_ = Json::Bool;
            out.bool_ = true;
            return literal("true");
        case 'f':
            out.type_ = Json::Bool;
            return literal("false");
        case 'n':
            return literal("null");
        default:
            out.type_ = Json::Number;
            return number(out.number_);
        }
    }

    bool object(Json& out, int depth)
    {
        // The outermost object or array has depth 1, so kMaxJsonDepth of them may be nested. The
        // limit bounds the recursion, and with it the stack a text can use up.
        if (depth > kMaxJsonDepth)
            return false;
        out.type_ = Json::Object;
        ++at_;
        blanks();
        // The empty object is dealt with apart from the loop, which insists on a key. That is why
        // a comma before the closing brace, as in {"a":1,}, fails.
        if (more() && peek() == '}') {
            ++at_;
            return true;
        }
        std::unordered_set<std::string> seen;
        for (;;) {
            blanks();
            std::string key;
            if (!more() || peek() != '"' || !string(key))
                return false;
            if (!seen.insert(key).second)
                return false;
            blanks();
            if (!more() || peek() != ':')
                return false;
            ++at_;
            blanks();
            Json v;
            if (!value(v, depth))
                return false;
            // seen holds a copy of the key, so the key itself can be moved.
            out.members_.emplace_back(std::move(key), std::move(v));
            blanks();
            if (!more())
                return false;
            if (peek() == '}') {
                ++at_;
                return true;
            }
            if (peek() != ',')
                return false;
            ++at_;
        }
    }

    bool array(Json& out, int depth)
    {
        if (depth > kMaxJsonDepth)
            return false;
        out.type_ = Json::Array;
        ++at_;
        blanks();
        // As with objects, only a bracket right after the opening one makes an empty array; [1,]
        // fails, because a value must follow the comma.
        if (more() && peek() == ']') {
            ++at_;
            return true;
        }
        for (;;) {
            blanks();
            Json v;
            if (!value(v, depth))
                return false;
            out.elements_.push_back(std::move(v));
            blanks();
            if (!more())
                return false;
            if (peek() == ']') {
                ++at_;
                return true;
            }
            if (peek() != ',')
                return false;
            ++at_;
        }
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, checked here, then
    // converted by from_chars, which no locale changes.
    bool number(double& out)
    {
        const size_t start = at_;
        auto digits = [this] {
            const size_t from = at_;
            while (more() && peek() >= '0' && peek() <= '9')
                ++at_;
            return at_ - from;
        };
        if (more() && peek() == '-')
            ++at_;
        // A leading 0 is taken alone. In "012" the number ends after it, and the caller fails on
        // the 1. A lone "-" fails for want of digits.
        if (more() && peek() == '0')
            ++at_;
        else if (digits() == 0)
            return false;
        if (more() && peek() == '.') {
            ++at_;
            if (digits() == 0)
                return false;
        }
        if (more() && (peek() == 'e' || peek() == 'E')) {
            ++at_;
            if (more() && (peek() == '+' || peek() == '-'))
                ++at_;
            if (digits() == 0)
                return false;
        }
        const char* first = text_.data() + start;
        const auto [end, ec] = std::from_chars(first, text_.data() + at_, out);
        // A number too large for a double, such as 1e999, makes from_chars report an error and so
        // fails the text instead of becoming infinity.
        return ec == std::errc() && end == text_.data() + at_ && std::isfinite(out);
    }

    bool hex4(unsigned& out)
    {
        // at_ never passes the end, so the subtraction cannot wrap.
        if (text_.size() - at_ < 4)
            return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[at_++];
            const int d = c >= '0' && c <= '9' ? c - '0'
                : c >= 'a' && c <= 'f'         ? c - 'a' + 10
                : c >= 'A' && c <= 'F'         ? c - 'A' + 10
                                               : -1;
            if (d < 0)
                return false;
            // Each digit moves the earlier ones up by four bits: "00e9" gives 233.
            out = out * 16 + unsigned(d);
        }
        return true;
    }

    // Splits the code point into groups of six bits behind a lead byte that tells the length: 0xe9
    // becomes the bytes c3 a9. The caller has already ruled out lone surrogates, and four hex
    // digits or one pair cannot exceed 0x10ffff.
    static void utf8(unsigned cp, std::string& out)
    {
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xc0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            out += char(0xe0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3f));
            out += char(0x80 | (cp & 0x3f));
        } else {
            out += char(0xf0 | (cp >> 18));
            out += char(0x80 | ((cp >> 12) & 0x3f));
            out += char(0x80 | ((cp >> 6) & 0x3f));
            out += char(0x80 | (cp & 0x3f));
        }
    }

    // One UTF-8 sequence, well formed (no overlong form, no surrogate, at
    // most U+10FFFF), copied to out.
    bool utf8Sequence(std::string& out)
    {
        const auto lead = static_cast<unsigned char>(peek());
        int length = 0;
        unsigned cp = 0, least = 0;
        // Bytes 80 to bf cannot begin a sequence, c0 and c1 would begin overlong forms, and f5
        // upwards would pass U+10FFFF; they end in the last branch.
        if (lead >= 0xc2 && lead <= 0xdf) {
            length = 2, cp = lead & 0x1f, least = 0x80;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            length = 3, cp = lead & 0x0f, least = 0x800;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            length = 4, cp = lead & 0x07, least = 0x10000;
        } else {
            return false;
        }
        if (text_.size() - at_ < size_t(length))
            return false;
        for (int i = 1; i < length; ++i) {
            const auto c = static_cast<unsigned char>(text_[at_ + i]);
            if ((c & 0xc0) != 0x80)
                return false;
            cp = (cp << 6) | (c & 0x3f);
        }
        // The lead byte alone does not rule out every bad form: e0 80 80 decodes to 0, below its
        // least of 0x800; ed a0 80 is the surrogate d800; f4 90 80 80 is 0x110000.
        if (cp < least || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        out.append(text_.substr(at_, length));
        at_ += length;
        return true;
    }

    bool string(std::string& out)
    {
        // Steps over the opening quote, which the caller has seen. The text is appended to out, so
        // out must come in empty.
        ++at_;
        for (;;) {
            if (!more())
                return false;
            const auto c = static_cast<unsigned char>(peek());
            if (c == '"') {
                ++at_;
                return true;
            }
            if (c < 0x20)
                return false;
            if (c >= 0x80) {
                if (!utf8Sequence(out))
                    return false;
                continue;
            }
            ++at_;
            if (c != '\\') {
                out += char(c);
                continue;
            }
            if (!more())
                return false;
            const char e = text_[at_++];
            switch (e) {
            case '"':
            case '\\':
            case '/':
                out += e;
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                unsigned cp = 0;
                if (!hex4(cp))
                    return false;
                // The second half of a surrogate pair cannot stand first.
                if (cp >= 0xdc00 && cp <= 0xdfff)
                    return false;
                if (cp >= 0xd800 && cp <= 0xdbff) {
                    unsigned low = 0;
                    // A first half needs its second half directly behind it, again as an escape.
                    if (!literal("\\u") || !hex4(low) || low < 0xdc00 || low > 0xdfff)
                        return false;
                    // Each half carries ten bits: d83d and de00 give 0x10000 + 0xf400 + 0x200,
                    // which is 0x1f600.
                    cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
                }
                utf8(cp, out);
                break;
            }
            default:
                return false;
            }
        }
    }
};

std::optional<Json> parseJson(std::string_view text)
{
    // Checked before reading, so the work and memory spent on a text stay bounded.
    if (text.size() > kMaxPayload)
        return std::nullopt;
    Json out;
    if (!JsonReader(text).document(out))
        return std::nullopt;
    return out;
}

} // namespace inpout32::mqtt
