#include "console.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "failure.hpp"
#include "program.hpp"
#include "utf8.hpp"

namespace {

// The next byte of standard input, or EOF at its end or on an error. A read
// interrupted by a signal is no end: it is tried again.
int read_byte() {
  for (;;) {
    errno = 0;
    const int c = std::getchar();
    if (c != EOF || !std::ferror(stdin) || errno != EINTR) return c;
    std::clearerr(stdin);
  }
}

// Reads one line from standard input; nothing at end of input. A last line
// without a line feed still counts as a line.
std::optional<std::string> read_line() {
  std::string line;
  int c;
  while ((c = read_byte()) != EOF && c != '\n') line.push_back(static_cast<char>(c));
  if (c == EOF && (line.empty() || std::ferror(stdin))) return std::nullopt;
  return line;
}

// Writes the prompt and reads the answer as it comes, for input that is not
// typed on a terminal.
std::optional<std::string> read_plain_line(std::string_view prompt) {
  write_text(prompt);
  flush_output();
  return read_line();
}

// Reads an answer with the line editor. The editor gives up on a read that a
// signal interrupted as if input had ended; the question is then asked again
// on a fresh line.
std::optional<std::string> read_edited_answer(std::string_view prompt, AnswerKind kind) {
  for (;;) {
    errno = 0;
    std::optional<std::string> line = read_edited_line(prompt, kind);
    if (line || errno != EINTR) return line;
    std::fputc('\n', stdout);
  }
}

// The errno of the first failed write to standard output.
int first_output_error = 0;

}  // namespace

void use_block_output() {
  // Into a file or a pipe, output goes in 64 KiB blocks rather than stdio's
  // 4 KiB ones: a long listing then takes far fewer system calls. A terminal
  // keeps its line-by-line output.
  static char block[65536];
  if (!isatty(STDOUT_FILENO)) std::setvbuf(stdout, block, _IOFBF, sizeof block);
}

void write_text(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() && !first_output_error) first_output_error = errno;
}

void say(std::string_view text) {
  write_text(text);
  write_text("\n");
}

void flush_output() {
  if (std::fflush(stdout) != 0 && !first_output_error) first_output_error = errno;
}

int output_error() {
  flush_output();
  if (std::ferror(stdout) && !first_output_error) first_output_error = EIO;
  return first_output_error;
}

void diagnose(std::string_view text) {
  flush_output();
  std::fprintf(stderr, "%s: %.*s\n", PROGRAM, static_cast<int>(text.size()), text.data());
}

std::string ask(std::string_view prompt, AnswerKind kind) {
  flush_output();
  std::optional<std::string> line = answers_are_edited() ? read_edited_answer(prompt, kind) : read_plain_line(prompt);
  if (!line) {
    // The prompt's line is ended first, so that the diagnostic gets a line
    // of its own on the terminal.
    write_text("\n");
    throw Failure("end of input while waiting for an answer");
  }
  if (!is_valid_utf8(*line)) throw Failure("the answer is not valid UTF-8 text");
  return *line;
}

bool ask_yes(std::string_view prompt) {
  // Only "y" and "Y" lower-case to "y", so this is the whole test.
  const std::string answer = trim_unicode_space(ask(prompt));
  return answer == "y" || answer == "Y";
}
