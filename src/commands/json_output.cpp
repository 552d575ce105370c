/*
 * Formats a JSON document compactly, and prints that same text through say when asked.
 */
#include "commands/json_output.hpp"

#include "console.hpp"

std::string json_text(const boost::json::value& document, BigIntegers big_integers) {
  return format_json_compact(document, big_integers);
}

void print_json(const boost::json::value& document, BigIntegers big_integers) {
  say(json_text(document, big_integers));
}
