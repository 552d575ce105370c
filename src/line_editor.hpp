#pragma once
#include <optional>
#include <string>
#include <string_view>

// What an answer is, which decides what Tab does while it is edited.
enum class AnswerKind {
  text,  // Tab is an ordinary character
  path,  // Tab completes a file system path
};

// True when an answer can be edited on a terminal: standard input and
// standard output are both terminals, a UTF-8 character type is available,
// and the line editor (libedit, loaded on the first call) could be loaded.
bool answers_are_edited();

// Shows the prompt and reads one line with line editing (cursor keys,
// backspace over multibyte text, Tab completion of paths for AnswerKind::path).
// Nothing at end of input (Ctrl+D on an empty line). No history is kept.
// Only once answers_are_edited() has said yes.
std::optional<std::string> read_edited_line(std::string_view prompt, AnswerKind kind);
