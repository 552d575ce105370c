#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The one reader of the game's INI files (server_cfg.ini, entry_list.ini),
// Boost's property_tree INI parser, and what it gives: the sections in the
// order of the file, each with its keys in order.
//
// Its rules: a line is a comment when it begins with ';' or '#'; spaces
// around a section's name, a key and a value are dropped, and so are line
// ends (CRLF included); a key or a section name that comes twice, a line
// that is neither a comment, a section nor a KEY=VALUE, and a '[' without
// ']' make the whole text unreadable (`error`). A section without a key is
// as if it were not there. Keys and section names are compared exactly, case
// included.

struct IniSection {
  std::string name;
  std::vector<std::pair<std::string, std::string>> keys;

  // The value of `key`; null when the section has none.
  const std::string* value(std::string_view key) const;
};

struct IniText {
  // Why the text can't be read ("3 行目: duplicate key name"); empty when
  // it could, and `sections` holds it.
  std::string error;
  std::vector<IniSection> sections;

  // The section named `name`; null when there is none.
  const IniSection* section(std::string_view name) const;
};

// Reads the text, which the caller has read within its bounds. A leading
// UTF-8 byte-order mark, as Windows editors write one, is skipped. Keys
// before the first section are left out.
IniText parse_ini_text(std::string text);
