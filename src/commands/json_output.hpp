#pragma once
#include <string>

#include <boost/json/value.hpp>

// The JSON document that `--json` prints instead of the message lines.
// Object keys are English; strings are the raw text, which JSON escapes
// itself.

// The document's text: compact, as boost::json::serialize writes it, with
// two changes for what registry values and a terminal need. An integer too
// large for 64 bits, which the registry keeps as its digits behind a mark
// (registry/big_integer.hpp), is written as that number again. DEL and the
// C1 control characters (U+0080 to U+009F), which JSON allows unescaped but
// a terminal may act on, are written as \u escapes like the C0 ones.
std::string json_text(const boost::json::value& document);

// Prints the document's text on standard output with one line feed.
void print_json(const boost::json::value& document);
