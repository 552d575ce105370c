#pragma once
#include <string_view>

#include <boost/json/value.hpp>

// Boost.JSON holds integers only up to 64 bits. One beyond that is kept as
// its digits, in a string that begins with a byte that never occurs in text
// the tool reads or is typed (0xFF is not UTF-8), so that it is written back
// with all its digits rather than rounded to a double at every save.
inline constexpr char BIG_INTEGER_MARK = '\xff';

inline bool is_big_integer(const boost::json::value& value) {
  return value.is_string() && !value.get_string().empty() && value.get_string().front() == BIG_INTEGER_MARK;
}

// The integer's digits, with its sign.
inline std::string_view big_integer_digits(const boost::json::value& value) {
  return std::string_view(value.get_string()).substr(1);
}
