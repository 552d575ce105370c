#pragma once
#include <string>

#include <boost/json/value.hpp>

#include "registry/json_writer.hpp"

// The JSON document that `--json` prints instead of the message lines.
// Object keys are English; strings are the raw text, which the printer
// escapes itself.

// The document's text: one compact line (format_json_compact), valid UTF-8
// whatever the strings hold, with no control character a terminal could act
// on. Only a document whose values come from the registry as read holds the
// registry's big integers (BigIntegers::marked); the others are documents of
// what runs and what users named, where every string is text.
std::string json_text(const boost::json::value& document, BigIntegers big_integers = BigIntegers::none);

// Prints the document's text on standard output with one line feed.
void print_json(const boost::json::value& document, BigIntegers big_integers = BigIntegers::none);
