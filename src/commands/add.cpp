#include <algorithm>

#include <boost/json/array.hpp>

#include "commands/commands.hpp"
#include "commands/json_output.hpp"
#include "commands/refusals.hpp"
#include "commands/server.hpp"
#include "console.hpp"
#include "control/launches.hpp"
#include "control/host.hpp"
#include "control/systemd.hpp"
#include "control/unit_template.hpp"
#include "failure.hpp"
#include "registry/json_writer.hpp"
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

// Whether the new record replaces a direct server with other settings (or
// makes it systemd-managed): a copy of the old server that is running keeps
// them. Not when the old record was systemd-managed, incomplete or the same.
bool replaces_direct_command(const Server& old_server, const Server& new_server) {
  if (!old_server.direct() || !old_server.runs) return false;
  return !(new_server.direct() && new_server.runs == old_server.runs);
}

// What storing a record left as it was.
struct Stored {
  std::vector<pid_t> still_running;  // a direct server running with the replaced settings, out of stop's reach
  std::optional<pid_t> restart_needed;  // the launch recorded for the name, running with the replaced settings
  std::optional<pid_t> left_launch;  // the launch recorded for the name, now systemd-managed: stop ends it
  bool left_systemd = false;         // the replaced record was systemd-managed, the new one is direct
  std::vector<std::string> same_command_line;  // other registrations whose server runs the same command line
};

// The record that registration stores for the answers, members in order.
ServerRecord new_record(const Answers& answers) {
  return ServerRecord{{KEY_CFG, answers.cfg_path},
                      {KEY_ENTRY, answers.entry_path},
                      {KEY_ACSERVER, answers.ac_path},
                      {KEY_USE_SYSTEMD, answers.use_systemd}};
}

Stored store(const Answers& answers) {
  const RegistryLock lock;
  Registry registry = load_config();
  const boost::json::value record = new_record(answers);
  // The record it replaces, kept beside the registry that no longer holds it.
  const boost::json::value* replaced = registry.if_contains(answers.name);
  const boost::json::value old_record = replaced ? *replaced : boost::json::value(nullptr);
  const Server old_server = resolve_server(answers.name, old_record);
  const Server new_server = resolve_server(answers.name, record);
  Stored stored;
  stored.left_systemd = old_server.systemd() && !new_server.systemd();
  registry[answers.name] = record;
  save_config(registry);
  // What runs now under the name, from one look at the host.
  const Host host;
  if (replaces_direct_command(old_server, new_server)) stored.still_running = server_processes(old_server, host).server;
  // A server that start launched and recorded under the name is still
  // reached by the name's stop while the record is direct.
  if (const std::optional<Launch> launch = host.launch(answers.name)) {
    std::erase(stored.still_running, launch->pid);
    if (answers.use_systemd) {
      stored.left_launch = launch->pid;
    } else if (launch->argv != direct_argv({answers.ac_path, answers.cfg_path, answers.entry_path})) {
      stored.restart_needed = launch->pid;
    }
  }
  stored.same_command_line = same_command_as(registry, new_server);
  return stored;
}

// Where add's warnings go: ⚠️ lines as they come, or, for --json, the
// document's "warnings" (the texts after the symbol).
struct Report {
  bool json = false;
  boost::json::array warnings;

  void warn(const std::string& text) {
    if (json) {
      warnings.emplace_back(text);
    } else {
      say("⚠️ " + text);
    }
  }
};

// The unit that an earlier systemd registration of the name left enabled or
// running: it goes on running a server, now and at boot, that no stop of
// the direct registration reaches.
void warn_about_left_unit(const std::string& name, Report& report) {
  // Where systemd does not run, no unit is left running, nor starts at boot.
  if (!is_usable_instance_name(name) || !systemd_booted()) return;
  const std::string unit = unit_instance_name(name);
  const UnitUse use = unit_in_use(unit);
  if (use.result.status != 0) {
    report.warn("systemctl show に失敗しました " + exit_status_text(use.result) + "ユニット " + unit +
                " が残っているか確認できません。");
    return;
  }
  if (!use.enabled && !use.active) return;
  std::string state;
  if (use.enabled) state += "ブート時の自動起動が有効 (" + use.file_state + ")";
  if (use.active) state += std::string(use.enabled ? "、" : "") + "稼働中 (" + use.active_state + ")";
  report.warn("以前の systemd 登録のユニット " + unit + " は" + state + "のままです。" + PROGRAM + " stop '" + name +
              "' でこのユニットも停止し、自動起動を無効にします" + (use.active ? " (手動で起動する前に実行してください)" : "") + "。");
}

// What the admin can do about a name systemd can't take: the characters
// that make an instance name as it is (a backslash and @ mean more to systemd), or
// the direct mode, which takes any name.
constexpr std::string_view UNUSABLE_NAME_WAYS =
    "systemd で管理するには A-Z a-z 0-9 : _ . - だけの名前で登録し直してください。"
    "この名前のままなら手動サーバーとして登録できます (systemd で管理しない)。";

// With systemd chosen: a name systemd can't take, or the paths the template
// runs the server with where they differ from the answers, which are stored
// as typed all the same.
void warn_about_systemd_use(const Answers& answers, Report& report) {
  const boost::json::value record = new_record(answers);
  const Server server = resolve_server(answers.name, record);
  if (!server.runs) {
    report.warn(unusable_name_text(answers.name) + std::string(UNUSABLE_NAME_WAYS));
    return;
  }
  const DirectCommand& runs = *server.runs;
  const std::pair<const char*, std::pair<std::string, std::string>> paths[] = {
      {LABEL_CFG, {answers.cfg_path, runs.cfg}},
      {LABEL_ENTRY, {answers.entry_path, runs.entry}},
      {LABEL_AC, {answers.ac_path, runs.executable}},
  };
  std::string used;
  for (const auto& [label, typed_and_fixed] : paths) {
    if (typed_and_fixed.first == typed_and_fixed.second) continue;
    used += (used.empty() ? "" : ", ") + std::string(label) + ": " + typed_and_fixed.second;
  }
  if (used.empty()) return;
  report.warn("systemd はテンプレートの固定パスで起動するため、入力したパスの一部は使われません。使われるパス: " + used);
}

// Has systemd reload its unit files; true when it did, else false after one
// ❌ line, which --json prints in place of its document. For --json,
// systemctl's standard output is discarded.
bool reload(const Report& report) {
  const AsRoot run = reload_systemd(report.json ? Output::discarded : Output::shown);
  if (run.result.status == 0) return true;
  say("❌ " + failed_as_root_text("systemctl daemon-reload", run) + "登録は変更していません。");
  return false;
}

// Installs the unit template when nothing is at its path, then has systemd
// reload: false when the reload failed (after its ❌ line), else true, with
// `created` telling whether it installed the template.
bool ensure_template(const Report& report, bool& created) {
  created = false;
  if (unit_template_present()) return true;
  if (!report.json) say("🧩 systemd テンプレートが存在しないため作成します...");
  install_unit_template();
  created = true;
  if (!reload(report)) return false;
  if (!report.json) say("✅ " + SYSTEMD_TEMPLATE + " を作成しました。");
  return true;
}

// What a registration did, and the document --json prints of it.
struct Outcome {
  bool changed = false;
  bool template_created = false;
};

void print_outcome_json(const Answers& answers, const boost::json::value* before, const Outcome& outcome,
                        bool dry_run, Report& report) {
  const boost::json::value after = new_record(answers);
  const Server server = resolve_server(answers.name, after);
  print_json(boost::json::object{
      {"name", answers.name},
      {"changed", outcome.changed},
      {"dry_run", dry_run},
      {"before", before ? *before : boost::json::value(nullptr)},
      {"after", after},
      {"template_created", outcome.template_created},
      {"warnings", std::move(report.warnings)},
      {"refusals", refusals_json(server)},
  });
}

// Registers the answers as the dialogue does once they are all given: the
// systemd steps, the registry, the warnings and the two result lines. A
// reload of systemd that fails stops it before the registry is changed,
// after its ❌ line.
struct Registered {
  bool done = false;
  bool template_created = false;
};
// A systemd-managed server where systemd does not run can't be installed
// for: one ❌ line, and false.
bool systemd_usable(const Answers& answers) {
  if (!answers.use_systemd || systemd_booted()) return true;
  say("❌ " + systemd_absent_text() + "systemd 管理のサーバーとしては登録していません。何も変更していません。");
  return false;
}

Registered register_answers(const Answers& answers, Report& report) {
  Registered registered;
  if (!systemd_usable(answers)) return registered;
  if (answers.use_systemd) {
    warn_about_systemd_use(answers, report);
    if (!ensure_template(report, registered.template_created)) return registered;
    // A name systemd can't take has no unit for systemd to load.
    if (is_usable_instance_name(answers.name)) {
      if (!reload(report)) return registered;
      if (!report.json) say("⚙️ systemd をリロードしました。");
    }
  }
  const Stored stored = store(answers);
  if (!stored.still_running.empty()) {
    report.warn("手動サーバー '" + answers.name + "' は以前の設定のまま実行中です (" +
                pid_list_text(stored.still_running) + ")。新しい設定の stop ではこのプロセスは停止されません。");
  }
  if (stored.restart_needed) {
    report.warn("手動サーバー '" + answers.name + "' は以前の設定のまま実行中です (PID " +
                std::to_string(*stored.restart_needed) + ")。新しい設定で動かすには " + PROGRAM + " restart '" +
                answers.name + "' を実行してください。");
  }
  if (stored.left_launch) {
    report.warn("以前の手動サーバー '" + answers.name + "' (PID " + std::to_string(*stored.left_launch) +
                ") が実行中です。systemd で起動する前に " + PROGRAM + " stop '" + answers.name + "' で停止してください。");
  }
  if (stored.left_systemd) warn_about_left_unit(answers.name, report);
  for (const std::string& other : stored.same_command_line) report.warn(same_command_text(answers.name, other));
  if (!report.json) {
    say("\n✅ サーバー '" + answers.name + "' を登録しました。");
    say(answers.use_systemd ? "   → systemd 管理: 有効\n" : "   → systemd 管理: 無効\n");
  }
  registered.done = true;
  return registered;
}

// One option's value as the dialogue would have taken the answer: trimmed;
// text that is not UTF-8 is an unhandled failure, as it is at a prompt.
std::string option_value(const char* option, const std::string& value) {
  if (!is_valid_utf8(value)) throw Failure(std::string(option) + " is not UTF-8 text");
  return trim_unicode_space(value);
}

Answers answers_from(const Registration& options) {
  Answers answers;
  answers.name = option_value("--name", *options.name);
  answers.cfg_path = option_value("--cfg", *options.cfg);
  answers.entry_path = option_value("--entry", *options.entry);
  answers.ac_path = option_value("--acserver", options.acserver.value_or(""));
  if (answers.ac_path.empty()) answers.ac_path = DEFAULT_ACSERVER;
  answers.use_systemd = options.systemd;
  return answers;
}

// add --name --cfg --entry: the dialogue's registration without its
// questions. When the registry already holds this very record (its text
// byte for byte) and, for systemd, the template is in place, nothing is
// written or run, and one line says so.
int add_from_options(const Registration& options, bool json) {
  const Answers answers = answers_from(options);
  Report report{json, {}};
  const Registry registry = load_config();
  const boost::json::value* before = registry.if_contains(answers.name);
  const bool same_record = before && format_json(*before) == format_json(boost::json::value(new_record(answers)));
  const bool template_missing = answers.use_systemd && !unit_template_present();
  Outcome outcome{!same_record || template_missing, template_missing};
  if (!outcome.changed) {
    if (json) {
      print_outcome_json(answers, before, outcome, options.dry_run, report);
    } else {
      say("✅ サーバー '" + answers.name + "' はすでに同じ内容で登録されています。何も変更していません。");
    }
    return 0;
  }
  if (options.dry_run) {
    if (!systemd_usable(answers)) return 1;
    if (answers.use_systemd) warn_about_systemd_use(answers, report);
    if (json) {
      print_outcome_json(answers, before, outcome, true, report);
      return 0;
    }
    if (same_record) {
      say("サーバー '" + answers.name + "' はすでに同じ内容で登録されています。" + SYSTEMD_TEMPLATE +
          " を作成します (--dry-run のため何も変更していません)。");
      return 0;
    }
    say(std::string("サーバー '") + answers.name + "' の登録を" + (before ? "変更" : "追加") +
        "します (--dry-run のため何も変更していません):");
    say_settings(new_record(answers));
    if (template_missing) say("    " + SYSTEMD_TEMPLATE + " も作成します。");
    return 0;
  }
  if (same_record) {
    // Only the template is missing: the registration is not written again.
    warn_about_systemd_use(answers, report);
    if (!ensure_template(report, outcome.template_created)) return 1;
    if (json) {
      print_outcome_json(answers, before, outcome, false, report);
    } else {
      say("✅ サーバー '" + answers.name + "' はすでに同じ内容で登録されています。登録は変更せず、テンプレートだけを作成しました。");
    }
    return 0;
  }
  // `before` stays as loaded: the registration loads and saves its own copy.
  const Registered registered = register_answers(answers, report);
  if (!registered.done) return 1;
  outcome.template_created = registered.template_created;
  if (json) print_outcome_json(answers, before, outcome, false, report);
  return 0;
}

}  // namespace

int add_server(const Invocation& invocation) {
  if (!may_change_registry()) {
    say_registry_needs_root();
    return 1;
  }
  if (invocation.registration.name) return add_from_options(invocation.registration, invocation.json);
  print_banner();
  Report report;
  return register_answers(ask_questions(), report).done ? 0 : 1;
}
