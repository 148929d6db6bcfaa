// Strict JSON reading and compact writing on top of nlohmann/json.
//
// The reader accepts RFC 8259 JSON only and refuses what the lenient defaults accept:
// a member name twice in one object, any text after the value other than white space,
// comments, a NUL byte anywhere, invalid UTF-8, a byte-order mark. It also refuses
// nesting deeper than 512 levels and numbers beyond the range of a double. Its failure
// descriptions name the line and column (both counted from 1, columns in bytes).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace quillmoor::json {

// Member order is kept as read and as inserted, so records written with a fixed
// member order serialise in that order.
using Value = nlohmann::ordered_json;

// Parses one JSON text. Failure text: "строка L, столбец C: <what is wrong>".
[[nodiscard]] Result<Value> parse_strict(std::string_view text);

// Compact form: no spaces or line breaks; non-ASCII characters pass unchanged;
// the double quote, the backslash and control characters are escaped.
std::string write_compact(const Value& value);

// A JSON string literal for `text` (with the quotes), escaped as write_compact does.
std::string quote(std::string_view text);

}  // namespace quillmoor::json
