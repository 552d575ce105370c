#include "line_editor.hpp"

#include <dlfcn.h>
#include <langinfo.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

// Only the declarations: libedit is loaded when a dialogue is edited (below).
#include <editline/readline.h>

#include "file_io.hpp"
#include "loaded_library.hpp"
#include "program.hpp"
#include "utf8.hpp"

namespace {

// libedit, with the libraries it needs, takes a good share of the start-up
// of a short run when it is linked. Only an edited dialogue uses it, so it is
// loaded then, by its soname (Debian's libedit2, which the package depends
// on). The editor's functions and settings are reached through these.
constexpr const char* LIBEDIT = "libedit.so.2";

struct Libedit {
  decltype(&::readline) readline;
  decltype(&::rl_completion_matches) completion_matches;
  decltype(&::rl_filename_completion_function) filename_completion_function;
  decltype(&::rl_readline_name) readline_name;
  decltype(&::rl_basic_word_break_characters) basic_word_break_characters;
  decltype(&::rl_completion_append_character) completion_append_character;
  decltype(&::rl_inhibit_completion) inhibit_completion;
  decltype(&::rl_attempted_completion_function) attempted_completion_function;
  decltype(&::rl_attempted_completion_over) attempted_completion_over;
};

// Loads libedit once and sets it up for the dialogue; nothing when it (or one
// of its symbols) can't be had, and the dialogue is then read plainly.
const Libedit* libedit() {
  static const std::optional<Libedit> loaded = []() -> std::optional<Libedit> {
    void* library = dlopen(LIBEDIT, RTLD_NOW | RTLD_LOCAL);
    if (!library) return std::nullopt;
    Libedit editor;
    if (!look_up(library, "readline", editor.readline) ||
        !look_up(library, "rl_completion_matches", editor.completion_matches) ||
        !look_up(library, "rl_filename_completion_function", editor.filename_completion_function) ||
        !look_up(library, "rl_readline_name", editor.readline_name) ||
        !look_up(library, "rl_basic_word_break_characters", editor.basic_word_break_characters) ||
        !look_up(library, "rl_completion_append_character", editor.completion_append_character) ||
        !look_up(library, "rl_inhibit_completion", editor.inhibit_completion) ||
        !look_up(library, "rl_attempted_completion_function", editor.attempted_completion_function) ||
        !look_up(library, "rl_attempted_completion_over", editor.attempted_completion_over)) {
      dlclose(library);
      return std::nullopt;
    }
    *editor.readline_name = PROGRAM;
    *editor.basic_word_break_characters = "";
    *editor.completion_append_character = '\0';
    return editor;
  }();
  return loaded ? &*loaded : nullptr;
}

// The character type the editor works in. The tool's text is UTF-8 whatever
// the locale says, so this is the environment's character type when that is
// UTF-8, else C.UTF-8. Nothing when neither can be had.
locale_t utf8_ctype() {
  static const locale_t chosen = [] {
    locale_t from_environment = newlocale(LC_CTYPE_MASK, "", locale_t{});
    if (from_environment && std::strcmp(nl_langinfo_l(CODESET, from_environment), "UTF-8") == 0)
      return from_environment;
    if (from_environment) freelocale(from_environment);
    return newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  }();
  return chosen;
}

// Replaces a match (allocated with malloc, as the editor frees it) by itself
// followed by a slash; without memory for the longer copy, the match stays
// as it is.
void append_slash(char*& match) {
  const size_t length = std::strlen(match);
  char* marked = static_cast<char*>(std::malloc(length + 2));
  if (!marked) return;
  std::memcpy(marked, match, length);
  std::memcpy(marked + length, "/", 2);
  std::free(match);
  match = marked;
}

// Replaces a match by itself with its control characters escaped, for a
// match that is only listed; without memory for the copy, by nothing but
// its length in question marks, never by the raw name.
void escape_for_listing(char*& match) {
  const std::string shown = escape_control(match);
  if (shown == match) return;
  char* copy = static_cast<char*>(std::malloc(shown.size() + 1));
  if (copy) {
    std::memcpy(copy, shown.c_str(), shown.size() + 1);
    std::free(match);
    match = copy;
  } else {
    for (char* c = match; *c; ++c) *c = '?';
  }
}

// Completes the whole answer as one path, spaces included, and inserts the
// completion unquoted because the answer is used as typed. A lone match that
// is a directory gets its slash, so that the next Tab goes on inside it.
// Several matches are listed as they are written to the terminal, raw: names
// in another user's tree are listed escaped (the first entry, their common
// start, is what goes into the line, which the editor itself shows escaped).
char** complete_path(const char* text, int, int) {
  const Libedit& editor = *libedit();
  *editor.attempted_completion_over = 1;
  char** matches = editor.completion_matches(text, editor.filename_completion_function);
  if (matches && matches[1] && !matches[2] && is_directory_following_links(matches[1])) {
    append_slash(matches[0]);
    append_slash(matches[1]);
  } else if (matches && matches[1]) {
    for (char** match = matches + 1; *match; ++match) escape_for_listing(*match);
  }
  return matches;
}

}  // namespace

bool answers_are_edited() {
  return isatty(STDIN_FILENO) && isatty(STDOUT_FILENO) && utf8_ctype() != locale_t{} && libedit() != nullptr;
}

std::optional<std::string> read_edited_line(std::string_view prompt, AnswerKind kind) {
  const Libedit& editor = *libedit();
  const bool paths = kind == AnswerKind::path;
  *editor.inhibit_completion = paths ? 0 : 1;
  *editor.attempted_completion_function = paths ? complete_path : nullptr;

  const std::string prompt_text(prompt);
  const locale_t previous = uselocale(utf8_ctype());
  char* line = editor.readline(prompt_text.c_str());
  uselocale(previous);
  if (!line) return std::nullopt;
  std::string answer(line);
  std::free(line);
  return answer;
}
