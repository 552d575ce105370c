// Fuzz target for the registry's reader and writer.
//
// Any bytes either load (a JSON text; the registry itself must also be an
// object at the top level, which load_config checks on the parsed value) or
// are refused with a Failure. Anything else escaping, and any sanitizer
// report, is a fault. Reading the text in pieces, as a file is read, must
// give the same outcome as reading it whole; one byte per piece puts a piece
// boundary inside every token. Whatever parses must survive the writer: the
// written text reads back as the same value, and writing that again gives
// the same bytes, so a save never turns a readable registry into an
// unreadable or different one.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "failure.hpp"
#include "registry/json_reader.hpp"
#include "registry/json_writer.hpp"

namespace {

[[noreturn]] void fault(const char* what, const std::string& text) {
  std::fprintf(stderr, "registry_fuzz: %s\n--- text ---\n%s\n---\n", what, text.c_str());
  std::abort();
}

std::optional<boost::json::value> read_byte_by_byte(std::string_view text) {
  try {
    JsonReader reader("input");
    for (const char& c : text) reader.read(std::string_view(&c, 1));
    return reader.finish();
  } catch (const Failure&) {
    return std::nullopt;
  }
}

void check_round_trip(const boost::json::value& loaded) {
  const std::string written = format_json(loaded);
  boost::json::value reloaded;
  try {
    reloaded = parse_json(written, "written text");
  } catch (const Failure& failure) {
    fault(failure.what(), written);
  }
  if (reloaded != loaded) fault("the written text reads back as another value", written);
  if (format_json(reloaded) != written) fault("writing the value read back gives other bytes", written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<boost::json::value> loaded;
  try {
    loaded = parse_json(text, "input");
  } catch (const Failure&) {
    // Refused cleanly: what load_config reports as an unhandled failure.
  }
  const std::optional<boost::json::value> in_pieces = read_byte_by_byte(text);
  if (loaded.has_value() != in_pieces.has_value()) fault("read in pieces, the text is judged otherwise", "");
  if (!loaded) return 0;
  if (*in_pieces != *loaded || format_json(*in_pieces) != format_json(*loaded)) {
    fault("read in pieces, the text gives another value", format_json(*in_pieces));
  }
  check_round_trip(*loaded);
  return 0;
}
