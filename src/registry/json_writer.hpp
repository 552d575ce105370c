#pragma once
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

// The registry's text form: two-space indentation, one member per line, `{}`
// and `[]` for empty containers, strings in ASCII with `\u` escapes
// (lower-case hex, surrogate pairs above U+FFFF), no line feed at the end.
std::string format_json(const boost::json::value& value);
// The same for an object, such as the registry, without first copying it
// into a value.
std::string format_json(const boost::json::object& object);

// A value on one line, as list and status show a member that is not a
// string: numbers, strings and literals exactly as format_json writes them;
// arrays and objects with ", " between elements and ": " after keys.
std::string format_json_line(const boost::json::value& value);

// Whether a value holds integers beyond 64 bits as the registry reader keeps
// them (big_integer.hpp): only a value that came whole from the registry
// does. In any other value a string is text, whatever its first byte.
enum class BigIntegers { marked, none };

// A value as one compact line of JSON (no spaces, as --json prints it), valid
// UTF-8 whatever bytes its strings hold: non-ASCII text as it is, C0, DEL
// and C1 controls as \u escapes, a byte that is not well-formed UTF-8 as
// U+FFFD. Numbers as format_json writes them.
std::string format_json_compact(const boost::json::value& value, BigIntegers big_integers);

// Python's repr() of a double, which is how such numbers are written back.
std::string format_double(double number);
