#include "line_editor.hpp"

#include <langinfo.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <editline/readline.h>

namespace {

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

bool is_directory(const char* path) {
  struct stat status;
  return stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

// Replaces a match (allocated with malloc, as the editor frees it) by itself
// followed by a slash.
void append_slash(char*& match) {
  const size_t length = std::strlen(match);
  char* marked = static_cast<char*>(std::malloc(length + 2));
  std::memcpy(marked, match, length);
  std::memcpy(marked + length, "/", 2);
  std::free(match);
  match = marked;
}

// Completes the whole answer as one path, spaces included, and inserts the
// completion unquoted because the answer is used as typed. A lone match that
// is a directory gets its slash, so that the next Tab goes on inside it.
char** complete_path(const char* text, int, int) {
  rl_attempted_completion_over = 1;
  char** matches = rl_completion_matches(text, rl_filename_completion_function);
  if (matches && matches[1] && !matches[2] && is_directory(matches[1])) {
    append_slash(matches[0]);
    append_slash(matches[1]);
  }
  return matches;
}

void set_up_editor() {
  static bool done = false;
  if (done) return;
  done = true;
  rl_readline_name = "zarv";
  rl_basic_word_break_characters = "";
  rl_completion_append_character = '\0';
}

}  // namespace

bool answers_are_edited() {
  return isatty(STDIN_FILENO) && isatty(STDOUT_FILENO) && utf8_ctype() != locale_t{};
}

std::optional<std::string> read_edited_line(std::string_view prompt, AnswerKind kind) {
  set_up_editor();
  const bool paths = kind == AnswerKind::path;
  rl_inhibit_completion = paths ? 0 : 1;
  rl_attempted_completion_function = paths ? complete_path : nullptr;

  const std::string prompt_text(prompt);
  const locale_t previous = uselocale(utf8_ctype());
  char* line = readline(prompt_text.c_str());
  uselocale(previous);
  if (!line) return std::nullopt;
  std::string answer(line);
  std::free(line);
  return answer;
}
