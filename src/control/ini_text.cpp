/*
 * Parses INI text through a Boost property tree into plain vectors that keep its order, which the
 * lookups then scan from the front for an exact name.
 */
#include "control/ini_text.hpp"

#include <sstream>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

}  // namespace

const std::string* IniSection::value(std::string_view key) const {
  for (const auto& [name, value] : keys) {
    // The pointer leads into `keys`: it dangles once the section is destroyed or its keys are
    // changed.
    if (name == key) return &value;
  }
  return nullptr;
}

const IniSection* IniText::section(std::string_view name) const {
  for (const IniSection& section : sections) {
    if (section.name == name) return &section;
  }
  return nullptr;
}

IniText parse_ini_text(std::string text) {
  IniText result;
  // The INI reader would take a byte-order mark for part of the first line.
  if (text.compare(0, UTF8_BOM.size(), UTF8_BOM) == 0) text.erase(0, UTF8_BOM.size());

  boost::property_tree::ptree tree;
  try {
    std::istringstream stream(std::move(text));
    boost::property_tree::read_ini(stream, tree);
  } catch (const boost::property_tree::ini_parser_error& error) {
    result.error = std::to_string(error.line()) + " 行目: " + error.message();
    // Sections are copied only after the whole text has parsed, so a failure returns none of them.
    return result;
  }
  // Walks the children directly: a ptree lookup by path would split a name such as "a.b" at the
  // dot.
  for (const auto& [name, node] : tree) {
    if (node.empty()) continue;  // a key outside any section
    IniSection section{name, {}};
    for (const auto& [key, value] : node) section.keys.emplace_back(key, value.data());
    result.sections.push_back(std::move(section));
  }
  return result;
}
