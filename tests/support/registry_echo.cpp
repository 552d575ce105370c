// Reads one JSON text on standard input and writes it back in the registry's
// text form; for comparing the writer with an independent one in tests.
// Exit status 1, with a one-line reason, when the input does not load.

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "failure.hpp"
#include "registry/json_reader.hpp"
#include "registry/json_writer.hpp"

int main() {
  const std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  try {
    const std::string text = format_json(parse_json(input, "input"));
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  } catch (const Failure& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    return 1;
  }
}
