#include "commands/commands.hpp"
#include "console.hpp"
#include "control/processes.hpp"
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
  answers.use_systemd = ask_yes("systemd で管理しますか？ (y/N) >> ");
  return answers;
}

// The command line of a direct record that the new one replaces with other
// settings: a copy of the old server that is running keeps them. Nothing
// when the old record was systemd-managed, incomplete or the same.
std::optional<DirectCommand> replaced_direct_command(const Registry& registry, const std::string& name,
                                            const ServerRecord& new_record) {
  const boost::json::value* old_value = registry.if_contains(name);
  if (!old_value || !old_value->is_object()) return std::nullopt;
  const ServerRecord& old_record = old_value->get_object();
  for (const std::string_view key : {KEY_ACSERVER, KEY_CFG, KEY_ENTRY})
    if (!old_record.if_contains(key)) return std::nullopt;
  if (is_systemd_managed(old_record)) return std::nullopt;
  const DirectCommand old_command = direct_command(old_record);
  if (!is_systemd_managed(new_record) && direct_command(new_record) == old_command) return std::nullopt;
  return old_command;
}

// Stores the record; returns the processes of a direct server that are still
// running with the settings the record replaced.
std::vector<pid_t> store(const Answers& answers) {
  const RegistryLock lock;
  Registry registry = load_config();
  ServerRecord record{{KEY_CFG, answers.cfg_path},
                      {KEY_ENTRY, answers.entry_path},
                      {KEY_ACSERVER, answers.ac_path},
                      {KEY_USE_SYSTEMD, answers.use_systemd}};
  const std::optional<DirectCommand> replaced = replaced_direct_command(registry, answers.name, record);
  registry[answers.name] = std::move(record);
  save_config(registry);
  return replaced ? find_server_processes(direct_stop_pattern(*replaced), replaced->executable) : std::vector<pid_t>{};
}

// Installs the unit template when nothing is at its path, then has systemd
// reload.
void ensure_template() {
  if (unit_template_present()) return;
  say("🧩 systemd テンプレートが存在しないため作成します...");
  install_unit_template();
  reload_step();
  say("✅ " + SYSTEMD_TEMPLATE + " を作成しました。");
}

}  // namespace

int add_server(const Invocation&) {
  print_banner();
  const Answers answers = ask_questions();
  if (answers.use_systemd) {
    if (!is_usable_instance_name(answers.name)) say("⚠️ " + unusable_name_text(answers.name));
    ensure_template();
    if (reload_step()) say("⚙️ systemd をリロードしました。");
  }
  if (const std::vector<pid_t> still_running = store(answers); !still_running.empty()) {
    say("⚠️ 手動サーバー '" + answers.name + "' は以前の設定のまま実行中です (" + pid_list_text(still_running) +
        ")。新しい設定の stop ではこのプロセスは停止されません。");
  }
  say("\n✅ サーバー '" + answers.name + "' を登録しました。");
  say(answers.use_systemd ? "   → systemd 管理: 有効\n" : "   → systemd 管理: 無効\n");
  return 0;
}
