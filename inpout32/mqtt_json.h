// SPDX-License-Identifier: MIT
// A strict, bounded JSON reader for what a broker delivers: the payloads
// are outside input, so anything that is not RFC 8259 JSON within the
// bounds below is refused as a whole, and nothing in it can crash or stall
// the reader (no recursion past kMaxJsonDepth, linear in the payload).
#ifndef INPOUT32_MQTT_JSON_H
#define INPOUT32_MQTT_JSON_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace inpout32::mqtt {

// Larger payloads are dropped unread.
constexpr size_t kMaxPayload = 64 * 1024;
// Arrays and objects nested deeper than this are refused.
constexpr int kMaxJsonDepth = 16;

class Json {
public:
    enum Type { Null, Bool, Number, String, Array, Object };

    Type type() const { return type_; }
    // The value when of that type, else nothing: a wrong type is not an error
    // here, the caller ignores the field.
    std::optional<bool> boolean() const;
    std::optional<double> number() const;
    // A number that is a whole number from 0 to 2^31 - 1.
    std::optional<unsigned> index() const;
    const std::string* string() const;
    // The member of that name of an object; null for any other type or a
    // missing member.
    const Json* member(std::string_view name) const;
    const std::vector<std::pair<std::string, Json>>& members() const { return members_; }
    const std::vector<Json>& elements() const { return elements_; }

private:
    friend class JsonReader;
    Type type_ = Null;
    bool bool_ = false;
    double number_ = 0;
    std::string string_;
    std::vector<Json> elements_;
    std::vector<std::pair<std::string, Json>> members_;
};

// The value text holds, or nothing when it is not one JSON value (blanks
// around it allowed), is longer than kMaxPayload, nests deeper than
// kMaxJsonDepth, holds a string that is not UTF-8, or an object that names
// a member twice.
std::optional<Json> parseJson(std::string_view text);

// text as a JSON string literal, quotes included.
std::string jsonString(std::string_view text);

} // namespace inpout32::mqtt

#endif
