#pragma once
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

// Parses one JSON text; an unhandled failure (naming `origin`) when the text
// is not valid JSON or not UTF-8. Member order is kept and, when a name occurs
// twice in an object, the last occurrence wins.
boost::json::value parse_json(std::string_view text, const std::string& origin);

// Parses one JSON text that arrives in consecutive pieces, as a file is read,
// by the same rules and with the same failures as parse_json; the text never
// needs to be held whole.
class JsonReader {
 public:
  explicit JsonReader(std::string origin);
  ~JsonReader();
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // The next piece of the text.
  void read(std::string_view piece);
  // The value, once the last piece has been read.
  boost::json::value finish();

 private:
  struct Parser;
  void fail_on(const boost::json::error_code& error) const;

  std::unique_ptr<Parser> parser_;
  std::string origin_;
};
