#pragma once
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

// Parses one JSON text; an unhandled failure (naming `origin`) when the text
// is not valid JSON or not UTF-8. Member order is kept and, when a name occurs
// twice in an object, the last occurrence wins.
boost::json::value parse_json(std::string_view text, const std::string& origin);

// The registry's text form: two-space indentation, one member per line, `{}`
// and `[]` for empty containers, strings in ASCII with `\u` escapes
// (lower-case hex, surrogate pairs above U+FFFF), no line feed at the end.
std::string format_json(const boost::json::value& value);

// Python's repr() of a double, which is how such numbers are written back.
std::string format_double(double number);
