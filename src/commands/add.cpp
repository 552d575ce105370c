#include "commands/commands.hpp"
#include "console.hpp"
#include "control/systemd.hpp"
#include "control/unit_template.hpp"
#include "paths.hpp"
#include "program.hpp"
#include "utf8.hpp"

namespace {

struct Answers {
  std::string name;
  std::string cfg_path;
  std::string entry_path;
  std::string ac_path;
  bool use_systemd = false;
};

void print_banner() {
  say("==============================");
  say(std::string(" ") + DESCRIPTION);
  say(" created by Quorrin");
  say(std::string(" v") + VERSION);
  say("==============================");
  say("新しいサーバー設定を追加します。\n");
}

std::string ask_trimmed(std::string_view prompt, AnswerKind kind = AnswerKind::text) {
  return trim_unicode_space(ask(prompt, kind));
}

Answers ask_questions() {
  Answers answers;
  answers.name = ask_trimmed("サーバー名 >> ");
  answers.cfg_path = ask_trimmed("server_cfg.ini のパス >> ", AnswerKind::path);
  answers.entry_path = ask_trimmed("entry_list.ini のパス >> ", AnswerKind::path);
  answers.ac_path = ask_trimmed("acServer 実行ファイルのパス (空Enterで " + DEFAULT_ACSERVER + ") >> ", AnswerKind::path);
  if (answers.ac_path.empty()) answers.ac_path = DEFAULT_ACSERVER;
  // Only "y" lower-cases to "y", so this is the whole test.
  const std::string systemd_answer = ask_trimmed("systemd で管理しますか？ (y/N) >> ");
  answers.use_systemd = systemd_answer == "y" || systemd_answer == "Y";
  return answers;
}

void store(const Answers& answers) {
  const RegistryLock lock;
  Registry registry = load_config();
  registry[answers.name] = ServerRecord{{"cfg", answers.cfg_path},
                                        {"entry", answers.entry_path},
                                        {"acServer", answers.ac_path},
                                        {"use_systemd", answers.use_systemd}};
  save_config(registry);
}

}  // namespace

int add_server(const ServerName&) {
  print_banner();
  const Answers answers = ask_questions();
  if (answers.use_systemd) {
    ensure_systemd_template();
    if (reload_systemd()) say("⚙️ systemd をリロードしました。");
  }
  store(answers);
  say("\n✅ サーバー '" + answers.name + "' を登録しました。");
  say(answers.use_systemd ? "   → systemd 管理: 有効\n" : "   → systemd 管理: 無効\n");
  return 0;
}
