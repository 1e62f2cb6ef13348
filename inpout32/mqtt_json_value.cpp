// SPDX-License-Identifier: MIT
// What a parsed JSON value answers, and JSON strings as we write them.
#include "inpout32/mqtt_json.h"

#include <cmath>

namespace inpout32::mqtt {

std::optional<bool> Json::boolean() const
{
    return type_ == Bool ? std::optional<bool>(bool_) : std::nullopt;
}

std::optional<double> Json::number() const
{
    return type_ == Number ? std::optional<double>(number_) : std::nullopt;
}

std::optional<unsigned> Json::index() const
{
    if (type_ != Number || number_ < 0 || number_ > 2147483647.0 || std::floor(number_) != number_)
        return std::nullopt;
    return unsigned(number_);
}

const std::string* Json::string() const
{
    return type_ == String ? &string_ : nullptr;
}

const Json* Json::member(std::string_view name) const
{
    for (const auto& [key, value] : members_)
        if (key == name)
            return &value;
    return nullptr;
}

// A recursive descent whose depth is bounded by kMaxJsonDepth; every
// function consumes at least one byte or fails, so the work is linear.

std::string jsonString(std::string_view text)
{
    static const char digits[] = "0123456789abcdef";
    std::string out = "\"";
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            out += "\\u00";
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

} // namespace inpout32::mqtt
