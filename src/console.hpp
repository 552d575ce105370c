#pragma once
#include <string>
#include <string_view>

#include "line_editor.hpp"

// Sets up standard output; called once, before anything is written.
void use_block_output();

// Writes text as it is to standard output.
void write_text(std::string_view text);

// Writes one message: the text and a line feed, to standard output.
void say(std::string_view text);

// Pushes everything printed so far to the terminal. Called before another
// program starts, before the tool waits for a while (for servers to end),
// and before an unhandled failure is reported, so that the tool's own lines
// always come first and a progress line is seen while it waits.
void flush_output();

// Flushes standard output; the errno of the first write to it that failed
// during the run, or 0 when everything printed reached it.
int output_error();

// Writes a diagnostic line, `zarv: TEXT`, to standard error, after
// everything already printed on standard output.
void diagnose(std::string_view text);

// Shows the prompt on its line and reads one answer line, without its line
// feed. On a terminal the answer can be edited, and Tab completes paths when
// the answer is a path; otherwise the line is read as it comes. End of input
// (after a line feed that ends the prompt's line) and an answer that is not
// UTF-8 are unhandled failures.
std::string ask(std::string_view prompt, AnswerKind kind = AnswerKind::text);

// Asks a yes/no question whose default is no: true only when the answer,
// trimmed of white space and lower-cased, is exactly "y".
bool ask_yes(std::string_view prompt);
