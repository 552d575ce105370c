#include "console.hpp"

#include <cstdio>
#include <optional>

#include "failure.hpp"
#include "utf8.hpp"

namespace {

// Reads one line from standard input; nothing at end of input. A last line
// without a line feed still counts as a line.
std::optional<std::string> read_line() {
  std::string line;
  int c;
  while ((c = std::getchar()) != EOF && c != '\n') line.push_back(static_cast<char>(c));
  if (c == EOF && (line.empty() || std::ferror(stdin))) return std::nullopt;
  return line;
}

}  // namespace

void say(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

void flush_output() { std::fflush(stdout); }

std::string ask(std::string_view prompt) {
  std::fwrite(prompt.data(), 1, prompt.size(), stdout);
  flush_output();
  std::optional<std::string> line = read_line();
  if (!line) throw Failure("end of input while waiting for an answer");
  if (!is_valid_utf8(*line)) throw Failure("the answer is not valid UTF-8 text");
  return *line;
}
