// check: looks for what would keep registered servers from starting or
// running side by side, before `start` finds out the hard way.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <tuple>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "commands/commands.hpp"
#include "commands/json_output.hpp"
#include "commands/fleet.hpp"
#include "commands/ports.hpp"
#include "commands/refusals.hpp"
#include "commands/server.hpp"
#include "console.hpp"
#include "control/direct_server.hpp"
#include "control/game_config.hpp"
#include "control/listening.hpp"
#include "control/host.hpp"
#include "control/server_ports.hpp"
#include "control/systemd.hpp"
#include "control/unit_template.hpp"
#include "files.hpp"
#include "identity.hpp"
#include "lines.hpp"
#include "paths.hpp"
#include "program.hpp"
#include "utf8.hpp"

namespace {

// The most of the installed template that is read to compare it with ours.
constexpr size_t MAX_TEMPLATE_SIZE = 64 * 1024;

// What one finding is: fine, worth a look, or in the way of running.
enum class Level { ok, warning, error };

struct Finding {
  Level level;
  std::string text;  // the line without its symbol
  // Lines shown beneath it, escaped: a difference, as diff -u writes it.
  std::vector<std::string> diff = {};
};

// What was found about one registration, in the order it was found.
using Findings = std::vector<Finding>;

struct ServerFindings {
  std::string name;
  Mode mode = Mode::not_a_record;
  Findings found;
  boost::json::object refused;  // for --json: what the verbs refuse (refusals.hpp)
};

void found_ok(Findings& findings, const std::string& text) { findings.push_back({Level::ok, text}); }
void found_warning(Findings& findings, const std::string& text) { findings.push_back({Level::warning, text}); }
void found_error(Findings& findings, const std::string& text) { findings.push_back({Level::error, text}); }

// A file a server needs, the label that `list` gives it, and what is done
// with it.
struct FileUse {
  std::string label;  // LABEL_AC, LABEL_CFG or LABEL_ENTRY
  std::string path;
  Access access;
};

std::string can_text(Access access) { return access == Access::read ? "読めます" : "実行できます"; }
std::string cannot_text(Access access) { return access == Access::read ? "読めません" : "実行できません"; }

// Reports what probing a file found. `user` names the account whose access
// was judged (empty: the tool's own, or nobody's when that account does not
// exist, which `judged` tells).
void report_file(Findings& findings, const FileUse& use, const FileProbe& probe, const std::string& user,
                 bool judged) {
  // The path may be one found in PATH, and refused_at is a directory on
  // the resolved way, named by whoever made it: both shown escaped.
  const std::string what = use.label + ": " + escape_control(use.path);
  switch (probe.probe) {
    case Probe::missing: found_error(findings, what + " がありません。"); return;
    case Probe::unexaminable:
      found_error(findings, what + " を確認できません: " + std::strerror(probe.error));
      return;
    case Probe::not_regular: found_error(findings, what + " は通常のファイルではありません。"); return;
    case Probe::refused:
      if (user.empty()) {
        found_error(findings, what + " を" + cannot_text(use.access) + ": " + std::strerror(probe.error));
      } else if (probe.refused_at == use.path) {
        found_error(findings, what + " を " + user + " が" + cannot_text(use.access) + " (" +
                                  (use.access == Access::read ? "読み取り" : "実行") + "権限がありません)。");
      } else {
        found_error(findings, what + " を " + user + " が" + cannot_text(use.access) + " (" +
                                  escape_control(*probe.refused_at) + " に " + user + " の検索権限がありません)。");
      }
      return;
    case Probe::usable:
      if (!judged) {
        found_ok(findings, what + " があります。");
      } else if (user.empty()) {
        found_ok(findings, what + " を" + can_text(use.access) + "。");
      } else {
        found_ok(findings, what + " を " + user + " が" + can_text(use.access) + "。");
      }
      return;
  }
}

// A path a direct server is started with, judged as the user the server
// runs as: the tool's own, or `account` (the executable's owner, whom root
// runs it as).
void check_direct_path(Findings& findings, FileUse use, const Account* account) {
  if (use.path.empty()) {
    found_error(findings, use.label + ": パスが空です。");
    return;
  }
  if (use.access == Access::execute && use.path.find('/') == std::string::npos) {
    found_warning(findings, use.label + ": " + use.path + " は PATH から探されます。");
    const std::optional<std::string> found = program_file(use.path);
    if (!found) {
      found_error(findings, use.label + ": " + use.path + " が PATH に見つかりません。");
      return;
    }
    use.path = *found;
  } else if (use.path[0] != '/') {
    found_warning(findings, use.label + ": " + use.path + " は相対パスです。start を実行するディレクトリによって指す先が変わります。");
  }
  if (account) {
    report_file(findings, use, probe_file_as(use.path, account, use.access), escape_control(account->name), true);
  } else {
    report_file(findings, use, probe_file(use.path, use.access), "", true);
  }
}

// Whom root runs the server as, or why it does not run it at all; nothing
// to say when the tool does not run as root (the server runs as its user)
// or the executable is not there (told with the file).
std::optional<LaunchIdentity> check_identity(Findings& findings, const ServerRecord& record) {
  if (!record.contains(KEY_ACSERVER) || record_member(record, KEY_ACSERVER).empty()) return std::nullopt;
  const std::string executable = record_member(record, KEY_ACSERVER);
  LaunchIdentity identity = launch_identity(executable);
  const std::string what = std::string(LABEL_AC) + ": " + escape_control(executable);
  switch (identity.kind) {
    case LaunchIdentity::Kind::caller:
    case LaunchIdentity::Kind::unknown: return std::nullopt;
    case LaunchIdentity::Kind::root:
      // A game server faces the internet: root's rights are the most it could lose.
      found_warning(findings, what + " は root の権限で実行されます。インターネットに公開するサーバーに root の権限は要りません。" +
                                  "ほかのユーザーの権限で動かすには、そのユーザーが所有する実行ファイルを登録してください " +
                                  "(" + SERVICE_USER + " が所有する " + DEFAULT_ACSERVER + " なら " + SERVICE_USER +
                                  " の権限で実行されます)。");
      break;
    case LaunchIdentity::Kind::user: {
      const std::string user = escape_control(identity.account->name);
      found_ok(findings, what + " は " + user + " の権限で実行されます (" + escape_control(identity.step.path) + " は " +
                             user + " が変更できます)。");
      break;
    }
    case LaunchIdentity::Kind::refused: found_error(findings, what + ": " + refused_identity_text(identity) + "。"); break;
  }
  return identity;
}

void check_direct(Findings& findings, const ServerRecord& record) {
  const std::pair<std::string_view, FileUse> needed[] = {
      {KEY_ACSERVER, {LABEL_AC, "", Access::execute}},
      {KEY_CFG, {LABEL_CFG, "", Access::read}},
      {KEY_ENTRY, {LABEL_ENTRY, "", Access::read}},
  };
  // The server reads its files with the rights it runs with.
  Findings identity_findings;
  const std::optional<LaunchIdentity> identity = check_identity(identity_findings, record);
  const Account* account =
      identity && identity->kind == LaunchIdentity::Kind::user ? &*identity->account : nullptr;
  for (auto [key, use] : needed) {
    if (!record.contains(key)) {
      found_error(findings, "登録に \"" + std::string(key) + "\" がありません。");
      continue;
    }
    use.path = record_member(record, key);
    check_direct_path(findings, use, key == KEY_ACSERVER ? nullptr : account);
    if (key == KEY_ACSERVER) findings.insert(findings.end(), identity_findings.begin(), identity_findings.end());
  }
  // Failure alerts come from the template's OnFailure=: once they are set
  // up, an admin may take them for every server.
  if (exists_without_following(ALERTS_FILE)) {
    found_warning(findings, "手動サーバーは異常終了しても通知されません (" + ALERTS_FILE +
                                " の通知先に知らせるのは systemd 管理サーバーだけです)。");
  }
}

// The most of the template's difference from ours that is shown: lines,
// bytes of a line, and bytes of diff's output read at all.
constexpr size_t MAX_DIFF_LINES = 40;
constexpr size_t MAX_DIFF_LINE_BYTES = 200;
constexpr size_t MAX_DIFF_BYTES = 256 * 1024;
// How diff labels our template.
constexpr const char* OUR_TEMPLATE = "同梱のテンプレート";

// A word as a shell would take it back, for a command line that is shown
// (never run): as it is when it holds only characters no shell treats
// specially, else in single quotes.
std::string shell_word(const std::string& word) {
  if (!word.empty() && word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_./:@%+=,-") ==
                           std::string::npos)
    return word;
  std::string quoted = "'";
  for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The `zarv add` that stores exactly the record the systemd-managed server
// has, so that it changes no registration and only writes the template that
// is missing; nothing when the record is not one that add writes.
std::optional<std::string> same_registration_command(const Server& server) {
  const ServerRecord& record = *server.record;
  const std::string_view keys[] = {KEY_CFG, KEY_ENTRY, KEY_ACSERVER, KEY_USE_SYSTEMD};
  if (record.size() != std::size(keys)) return std::nullopt;
  size_t at = 0;
  for (const auto& member : record) {
    if (member.key() != keys[at++]) return std::nullopt;
  }
  const auto as_given = [](const boost::json::value& value) -> std::optional<std::string> {
    if (!value.is_string()) return std::nullopt;
    const std::string text(value.as_string());
    if (!is_valid_utf8(text) || trim_unicode_space(text) != text) return std::nullopt;
    return text;
  };
  const std::optional<std::string> cfg = as_given(record.at(KEY_CFG));
  const std::optional<std::string> entry = as_given(record.at(KEY_ENTRY));
  const std::optional<std::string> executable = as_given(record.at(KEY_ACSERVER));
  const std::optional<std::string> name = as_given(boost::json::value(server.name));
  const boost::json::value& use_systemd = record.at(KEY_USE_SYSTEMD);
  if (!cfg || !entry || !executable || !name || name->empty() || !use_systemd.is_bool() || !use_systemd.as_bool())
    return std::nullopt;
  std::string command = std::string(PROGRAM) + " add --name " + shell_word(*name) + " --cfg " + shell_word(*cfg) +
                        " --entry " + shell_word(*entry);
  if (*executable != DEFAULT_ACSERVER) command += " --acserver " + shell_word(*executable);
  return escape_control(command + " --systemd");
}

// How to have the shipped template again: take the edited one away, and
// have add write it, which it does for a systemd-managed registration when
// nothing is at its path; a registration stored as it was is not changed.
std::string restore_template_text(const Server& server) {
  const std::string& path = SYSTEMD_TEMPLATE;
  const std::optional<std::string> command = same_registration_command(server);
  return "同梱の内容に戻すには rm " + path + " の後に " +
         (command ? *command + " を実行してください (登録は変わらず、テンプレートだけが作られます)。"
                  : std::string(PROGRAM) + " add で systemd 管理のサーバーを登録してください (同じ内容の登録なら"
                                           "テンプレートだけが作られます)。") +
         "設定を変えるときはテンプレートではなく " + path + ".d/ のドロップインに書いてください。";
}

// The difference as it is shown: each line escaped (the template is root's,
// but it may hold anything) and cut to a bound, and at most MAX_DIFF_LINES.
std::vector<std::string> shown_diff(const TemplateDiff& diff) {
  if (diff.run.start_error) return {"(差分を表示できません: diff を実行できません: " + start_failure_reason(diff.run) + ")"};
  if (diff.run.status != 1) return {"(差分を表示できません: diff が終了ステータス " + std::to_string(diff.run.status) + " で終わりました)"};
  std::vector<std::string> lines;
  size_t count = 0;
  std::string_view text = diff.text;
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  for (std::string_view line : lines_of(text)) {
    if (text.empty()) break;
    ++count;
    if (lines.size() >= MAX_DIFF_LINES) continue;
    bool cut = false;
    if (line.size() > MAX_DIFF_LINE_BYTES) {
      size_t keep = MAX_DIFF_LINE_BYTES;
      while (keep > 0 && (static_cast<unsigned char>(line[keep]) & 0xC0) == 0x80) --keep;
      line = line.substr(0, keep);
      cut = true;
    }
    lines.push_back(escape_control(line) + (cut ? "…" : ""));
  }
  if (count > MAX_DIFF_LINES) lines.push_back("… (残りの " + std::to_string(count - MAX_DIFF_LINES) + " 行は省略しました)");
  return lines;
}

void check_template(Findings& findings, const Server& server) {
  const std::string& path = SYSTEMD_TEMPLATE;
  if (!unit_template_present()) {
    found_error(findings, "テンプレート " + path + " がありません。systemd 管理で起動できません。");
    return;
  }
  const ReadResult read = read_regular_file(path, MAX_TEMPLATE_SIZE);
  switch (read.outcome) {
    case ReadOutcome::content: break;
    case ReadOutcome::missing:
    case ReadOutcome::error:
      found_error(findings, "テンプレート " + path + " を読めません: " + std::strerror(read.error ? read.error : ENOENT));
      return;
    case ReadOutcome::not_regular:
      found_error(findings, "テンプレート " + path + " は通常のファイルではありません。");
      return;
    case ReadOutcome::too_large: break;  // larger than ours: not the same
  }
  if (read.outcome == ReadOutcome::content && read.content == TEMPLATE_CONTENT) {
    found_ok(findings, "テンプレート " + path + " は同梱の内容と同じです。");
    return;
  }
  std::vector<std::string> diff;
  if (read.outcome == ReadOutcome::content) {
    diff = shown_diff(template_diff(read.content, OUR_TEMPLATE, MAX_DIFF_BYTES));
  } else {
    diff = {"(" + std::to_string(MAX_TEMPLATE_SIZE >> 10) + " KiB を超えるため差分は表示しません)"};
  }
  findings.push_back({Level::warning, "テンプレート " + path + " は同梱の内容と異なります。" + restore_template_text(server),
                      std::move(diff)});
}

// The template runs every server from SERVER_HOME, where a server writes
// the files it makes of its own.
void check_working_directory(Findings& findings, const Account& account) {
  const std::string what = "作業ディレクトリ " + SERVER_HOME;
  const FileProbe enter = probe_directory_as(SERVER_HOME, account, Access::execute);
  switch (enter.probe) {
    case Probe::missing: found_error(findings, what + " がありません。"); return;
    case Probe::unexaminable:
      found_error(findings, what + " を確認できません: " + std::strerror(enter.error));
      return;
    case Probe::not_regular: found_error(findings, what + " はディレクトリではありません。"); return;
    case Probe::refused: found_error(findings, what + " に " + account.name + " が入れません。"); return;
    case Probe::usable: break;
  }
  if (probe_directory_as(SERVER_HOME, account, Access::write).probe == Probe::usable) {
    found_ok(findings, what + " に " + account.name + " が書き込めます。");
  } else {
    found_warning(findings, what + " に " + account.name + " が書き込めません。サーバーが自分のファイルを作れません。");
  }
}

void check_systemd(Findings& findings, const Server& server) {
  const std::string& name = server.name;
  const ServerRecord& record = *server.record;
  const bool usable = server.usable_name;
  if (usable) {
    found_ok(findings, "ユニット名 " + server.unit() + " を systemd はそのまま使えます。");
  } else {
    found_error(findings, unusable_name_text(name));
  }
  if (!systemd_booted()) found_error(findings, systemd_absent_text() + "systemd 管理では起動できません。");
  check_template(findings, server);

  const std::optional<Account> service_user = find_account(SERVICE_USER);
  if (!service_user) {
    found_error(findings, "ユーザー " + SERVICE_USER + " が存在しません。systemd はこのユーザーでサーバーを動かします。");
  }
  const Account* account = service_user ? &*service_user : nullptr;

  // What the template runs, and what registration stored for it. With an
  // unusable name the configuration paths can't even be named.
  std::vector<std::pair<std::string_view, FileUse>> fixed = {
      {KEY_ACSERVER, {LABEL_AC, DEFAULT_ACSERVER, Access::execute}}};
  if (server.runs) {
    fixed.push_back({KEY_CFG, {LABEL_CFG, server.runs->cfg, Access::read}});
    fixed.push_back({KEY_ENTRY, {LABEL_ENTRY, server.runs->entry, Access::read}});
  }
  for (const auto& [key, use] : fixed) {
    report_file(findings, use, probe_file_as(use.path, account, use.access), account ? account->name : "", account);
  }
  if (account) check_working_directory(findings, *account);
  for (const auto& [key, use] : fixed) {
    if (!record.contains(key)) continue;
    const std::string registered = record_member(record, key);
    if (registered == use.path) continue;
    found_warning(findings, "登録された " + use.label + " " + registered + " は systemd では使われません。使われるのは " +
                  use.path + " です。");
  }
}

// One port that one registration's server_cfg.ini asks for.
struct PortUse {
  std::string server;
  std::string_view key;
  std::string_view protocol;
  int port;
};

// Every two uses of one port among the cfgs that could be read, (i, j) with
// i < j, in registry order.
struct PortClashes {
  std::vector<PortUse> uses;
  std::vector<std::pair<size_t, size_t>> pairs;
};

PortClashes port_clashes(const Fleet& fleet) {
  PortClashes clashes;
  for (const Observed& seen : fleet.observed) {
    for (const PortSetting& setting : seen.cfg.ports.settings) {
      if (setting.port) clashes.uses.push_back({seen.server->name, setting.key, setting.protocol, *setting.port});
    }
  }
  for (size_t i = 0; i < clashes.uses.size(); ++i) {
    for (size_t j = i + 1; j < clashes.uses.size(); ++j) {
      const PortUse& a = clashes.uses[i];
      const PortUse& b = clashes.uses[j];
      if (a.port == b.port && a.protocol == b.protocol) clashes.pairs.emplace_back(i, j);
    }
  }
  return clashes;
}

// A port of this server that another program holds keeps the server from
// starting: an error while the server is not running.
void check_held_ports(Findings& findings, const Observed& seen) {
  if (!seen.pids.empty()) return;  // the server runs: what it holds is its own
  for (const PortState& state : seen.ports) {
    if (!state.error.empty() || !state.held) continue;
    const std::string port = std::string(protocol_name(state.protocol)) + " " + std::to_string(state.port) + " (" +
                             state.key + ")";
    if (state.held_by == HeldBy::unknown) {
      found_warning(findings, "ポート: " + port + " は使用中です (" +
                                  (state.hidden ? std::string(HIDDEN_HOLDERS) : "使っているプロセスは見えません") + ")。");
      continue;
    }
    std::string who;
    for (const OtherHolder& holder : state.others) who += (who.empty() ? "" : ", ") + holder_label(holder);
    found_error(findings, "ポート: " + port + " はほかのプロセスが使っています: " + who + "。");
  }
}

void check_ports(Findings& findings, const Observed& seen, const PortClashes& clashes) {
  const std::string& name = seen.server->name;
  const CfgPorts& cfg = seen.cfg;
  // A file that can't be read or parsed, and the values that are no port
  // numbers, are told with the game's configuration (check_game_config).
  if (!cfg.path || cfg.no_account || cfg.outcome != ReadOutcome::content || !cfg.ports.error.empty()) return;
  const ServerPorts& ports = cfg.ports;
  std::string fine;
  for (const PortSetting& setting : ports.settings) {
    if (setting.port) fine += (fine.empty() ? "" : ", ") + std::string(setting.key) + "=" + std::to_string(*setting.port);
  }
  // Every pair of uses of one port that involves this server, in registry order.
  bool clash = false;
  for (const auto& [i, j] : clashes.pairs) {
    const PortUse& a = clashes.uses[i];
    const PortUse& b = clashes.uses[j];
    if (a.server != name && b.server != name) continue;
    clash = true;
    found_error(findings, "ポート: " + std::string(a.protocol) + " " + std::to_string(a.port) + " が '" + a.server +
                              "' の " + std::string(a.key) + " と '" + b.server + "' の " + std::string(b.key) +
                              " で重なっています。");
  }
  if (!clash && !fine.empty()) found_ok(findings, "ポート: " + fine + " はほかと重なりません。");
}

// ---- The game's configuration ----

// Whom a server runs as, for reading its game configuration and for the
// ports it may bind.
struct GameUser {
  bool known = false;              // false: the rights it will run with can't be told
  std::optional<Account> account;  // acted as while reading; none: the tool's own rights
  bool root = false;
  std::string name;                // for lines
};

// One registration's game configuration, as its server will read it.
struct ServerGame {
  std::string cfg_path;
  std::string entry_path;
  GameUser user;
  IniRead cfg;
  IniRead entry;
  GameConfig config;
  int lowest_port = 1;
  // Where content is looked up: the working directory of a systemd-managed
  // server; beside the executable of a direct one, which runs in its
  // caller's directory. None: not looked up.
  std::optional<std::string> base;
};

// The game configurations of every registration that runs something, and
// the plugin ports that clash across them.
struct GameTable {
  std::map<std::string, ServerGame> servers;
  std::vector<UdpUse> udp;  // in registry order
  std::vector<std::pair<size_t, size_t>> clashes;
};

// What was found of each content path under a working directory for a
// user (uid), looked up once however many registrations need it.
using ContentFound = std::map<std::tuple<std::string, uid_t, std::string>, ContentLookup>;
// The working directories (and users) that could not be entered.
using BasesRefused = std::set<std::pair<std::string, uid_t>>;
struct ContentCache {
  ContentFound found;
  BasesRefused refused;
};

std::string own_user_name() {
  const Account own = account_of_owner(geteuid(), getegid());
  return own.name.empty() ? std::to_string(own.uid) : own.name;
}

// The directory that holds the name that starting `executable` runs (a
// link at that name not followed), as an absolute path: where a server that
// root runs as another user starts, and where its own files are; none when
// it can't be found.
std::optional<std::string> executable_directory(const std::string& executable) {
  const std::optional<std::string> path = program_file(executable);
  if (!path) return std::nullopt;
  const size_t slash = path->rfind('/');
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path->substr(0, slash);
  char buffer[PATH_MAX];
  if (!realpath(directory.c_str(), buffer)) return std::nullopt;
  return std::string(buffer);
}

GameUser systemd_game_user() {
  GameUser user;
  std::optional<Account> account = find_account(SERVICE_USER);
  if (!account) return user;  // told with the files: nothing is read
  user.known = true;
  user.name = account->name;
  user.account = std::move(account);
  return user;
}

GameUser direct_game_user(const std::string& executable) {
  GameUser user;
  LaunchIdentity identity = launch_identity(executable);
  switch (identity.kind) {
    case LaunchIdentity::Kind::caller:
      user.known = true;
      user.name = own_user_name();
      break;
    case LaunchIdentity::Kind::root:
      user.known = true;
      user.root = true;
      user.name = "root";
      break;
    case LaunchIdentity::Kind::user:
      user.known = true;
      user.name = identity.account->name;
      user.account = std::move(identity.account);
      break;
    case LaunchIdentity::Kind::refused:
    case LaunchIdentity::Kind::unknown: break;  // it does not run from here: the files are read with root's rights
  }
  return user;
}

GameTable read_game_table(const std::vector<Server>& servers) {
  GameTable table;
  const int unprivileged = unprivileged_port_start();
  const GameUser service_user = systemd_game_user();
  // Whom each executable runs as, and where: asked once however many
  // registrations run it.
  std::map<std::string, std::pair<GameUser, std::optional<std::string>>> executables;
  for (const Server& server : servers) {
    if (!server.runs) continue;
    ServerGame game;
    game.cfg_path = server.runs->cfg;
    game.entry_path = server.runs->entry;
    if (server.systemd()) {
      game.user = service_user;
      if (!game.user.known) continue;
      game.base = SERVER_HOME;
    } else {
      const std::string& executable = server.runs->executable;
      auto known = executables.find(executable);
      if (known == executables.end()) {
        GameUser user = direct_game_user(executable);
        std::optional<std::string> base = user.known ? executable_directory(executable) : std::nullopt;
        known = executables.emplace(executable, std::make_pair(std::move(user), std::move(base))).first;
      }
      std::tie(game.user, game.base) = known->second;
    }
    const Account* as = game.user.account ? &*game.user.account : nullptr;
    game.cfg = read_ini_file(game.cfg_path, as);
    game.entry = read_ini_file(game.entry_path, as);
    game.lowest_port = game.user.known && !game.user.root ? unprivileged : 1;
    const Judging judging{game.lowest_port, server.systemd()};
    game.config = judge_game_config(game.cfg.usable() ? &game.cfg.text : nullptr,
                                    game.entry.usable() ? &game.entry.text : nullptr, judging);
    if (game.config.udp_port) table.udp.push_back({server.name, KEY_UDP_PORT, *game.config.udp_port});
    if (game.config.plugin_port) table.udp.push_back({server.name, KEY_PLUGIN_PORT, *game.config.plugin_port});
    table.servers.emplace(server.name, std::move(game));
  }
  table.clashes = plugin_port_clashes(table.udp);
  return table;
}

// What can't be read of one of the two files beyond what the file's own
// line tells: too large, or no INI text.
void report_ini_read(Findings& findings, const char* label, const std::string& path, const IniRead& read,
                     const std::string& unchecked) {
  const std::string what = std::string(label) + ": " + escape_control(path);
  if (read.outcome == ReadOutcome::too_large) {
    found_warning(findings, what + " は " + std::to_string(MAX_CFG_SIZE >> 20) + " MiB を超えるため読みません。" +
                                unchecked + "は確かめていません。");
  } else if (read.outcome == ReadOutcome::content && !read.text.error.empty()) {
    found_warning(findings, what + " を解析できません (" + escape_control(read.text.error) + ")。" + unchecked +
                                "は確かめていません。");
  }
}

bool is_port_fault(ConfigFault::Kind kind) {
  switch (kind) {
    case ConfigFault::Kind::port_missing:
    case ConfigFault::Kind::port_not_decimal:
    case ConfigFault::Kind::port_out_of_range:
    case ConfigFault::Kind::port_privileged:
    case ConfigFault::Kind::plugin_port_invalid:
    case ConfigFault::Kind::plugin_port_privileged: return true;
    default: return false;
  }
}

std::string car_section(long long number) { return "[" + std::string(CAR_SECTION_PREFIX) + std::to_string(number) + "]"; }

void report_fault(Findings& findings, const ConfigFault& fault, const ServerGame& game) {
  using Kind = ConfigFault::Kind;
  const std::string key(fault.key);
  const std::string value = escape_control(fault.value);
  const std::string section = "[" + escape_control(fault.section) + "]";
  const std::string unbindable = " は " + std::to_string(game.lowest_port) + " 未満です。" +
                                 escape_control(game.user.name) + " の権限で動くサーバーはこのポートを使えません。";
  switch (fault.kind) {
    case Kind::port_missing:
      found_error(findings, "ポート: " + escape_control(game.cfg_path) + " の [SERVER] に " + key + " がありません。");
      return;
    case Kind::port_not_decimal:
      found_error(findings, "ポート: " + key + " の値 '" + value + "' は 10 進の数ではありません。");
      return;
    case Kind::port_out_of_range:
      found_error(findings, "ポート: " + key + " の値 '" + value + "' は 1〜65535 の範囲にありません。");
      return;
    case Kind::port_privileged: found_error(findings, "ポート: " + key + "=" + value + unbindable); return;
    case Kind::plugin_port_invalid:
      found_warning(findings, "ポート: " + key + " の値 '" + value + "' はポート番号ではありません。プラグインのポートは確かめていません。");
      return;
    case Kind::plugin_port_privileged: found_warning(findings, "ポート: " + key + "=" + value + unbindable); return;
    case Kind::max_clients_missing:
    case Kind::setting_missing: found_error(findings, "CFG: [SERVER] に " + key + " がありません。"); return;
    case Kind::max_clients_not_positive:
      found_error(findings, "CFG: " + key + " の値 '" + value + "' は正の整数ではありません。");
      return;
    case Kind::max_clients_above_cars:
      found_error(findings, "CFG: " + key + "=" + value + " は entry_list.ini の [CAR_N] の数 (" +
                                std::to_string(fault.number) + ") を超えています。プレイヤーごとに [CAR_N] が 1 つ要ります。");
      return;
    case Kind::setting_empty:
      found_error(findings, fault.key == KEY_CARS ? "CFG: CARS に車種がありません。" : "CFG: " + key + " が空です。");
      return;
    case Kind::loop_mode_zero:
      found_warning(findings, "CFG: LOOP_MODE=0 です。最後のセッションが終わるとサーバーは終了ステータス 0 で終わり、"
                              "Restart=on-failure では再起動されないため止まったままになります。");
      return;
    case Kind::model_missing: found_error(findings, "ENTRY: " + section + " に MODEL がありません。"); return;
    case Kind::model_not_in_cars:
      found_error(findings, "ENTRY: " + section + " の MODEL '" + value + "' は CARS にありません。");
      return;
    case Kind::cars_not_from_zero:
      found_warning(findings, "ENTRY: [CAR_N] の番号が 0 から始まっていません (最初は " + car_section(fault.number) + ")。");
      return;
    case Kind::cars_gap:
      found_warning(findings, "ENTRY: [CAR_N] の番号が飛んでいます (" + car_section(fault.number) + " がありません)。");
      return;
  }
}

// A plugin port of this server that another use of the port shares, or one
// of its UDP ports that another registration's plugin port shares.
void report_plugin_clashes(Findings& findings, const std::string& name, const GameTable& table) {
  for (const auto& [i, j] : table.clashes) {
    const UdpUse& a = table.udp[i];
    const UdpUse& b = table.udp[j];
    if (a.server != name && b.server != name) continue;
    found_error(findings, "ポート: UDP " + std::to_string(a.port) + " が '" + a.server + "' の " + std::string(a.key) +
                              " と '" + b.server + "' の " + std::string(b.key) + " で重なっています。");
  }
}

// The lookups of `wanted` for the server, those not yet in `cache` made now;
// none when its working directory can't be entered.
std::optional<std::vector<ContentLookup>> content_lookups(const ServerGame& game, const std::vector<std::string>& wanted,
                                                          ContentCache& cache) {
  const Account* as = game.user.account ? &*game.user.account : nullptr;
  const uid_t uid = as ? as->uid : geteuid();
  if (cache.refused.count({*game.base, uid})) return std::nullopt;
  std::vector<std::string> missing;
  for (const std::string& path : wanted) {
    if (!cache.found.count({*game.base, uid, path})) missing.push_back(path);
  }
  if (!missing.empty()) {
    const ContentLookups looked = look_up_content(*game.base, missing, as);
    if (looked.base_error) {
      cache.refused.insert({*game.base, uid});
      return std::nullopt;
    }
    for (const ContentLookup& lookup : looked.paths) cache.found.emplace(std::make_tuple(*game.base, uid, lookup.path), lookup);
  }
  std::vector<ContentLookup> lookups;
  for (const std::string& path : wanted) lookups.push_back(cache.found.at({*game.base, uid, path}));
  return lookups;
}

void report_content(Findings& findings, const Server& server, const ServerGame& game, ContentCache& cache) {
  if (!game.base) return;
  const ContentWanted wanted = content_wanted(game.config);
  for (const auto& [key, name] : wanted.unusable) {
    found_warning(findings, "コンテンツ: " + std::string(key) + " の '" + escape_control(name) +
                                "' は 1 つのフォルダー名ではないため確かめていません。");
  }
  if (wanted.paths.empty()) return;
  // A directory that can't be entered is told with the executable or as the working directory.
  const std::optional<std::vector<ContentLookup>> lookups = content_lookups(game, wanted.paths, cache);
  if (!lookups) return;
  const std::string base = escape_control(*game.base);
  const std::string place = server.systemd() ? "作業ディレクトリ " + base : "acServer のディレクトリ " + base;
  const std::string note = server.systemd() ? "" : " (手動サーバーの作業ディレクトリは start を実行したディレクトリです)";
  const std::string user = escape_control(game.user.name);
  // A part of the way that several paths share is told once.
  std::set<std::string> told;
  for (const ContentLookup& lookup : *lookups) {
    const std::string at = escape_control(lookup.at);
    std::string text;
    switch (lookup.found) {
      case ContentLookup::Found::directory: continue;
      case ContentLookup::Found::missing: text = place + " に " + at + " がありません" + note + "。"; break;
      case ContentLookup::Found::not_directory: text = place + " の " + at + " はディレクトリではありません" + note + "。"; break;
      case ContentLookup::Found::dangling_link:
        text = place + " の " + at + " はリンク先のないシンボリックリンクです" + note + "。";
        break;
      case ContentLookup::Found::outside:
        text = place + " の " + at + " はその外を指すシンボリックリンクのため確かめていません" + note + "。";
        break;
      case ContentLookup::Found::refused:
        text = place + " の " + at + " を " + user + " が調べられません (検索権限がありません)" + note + "。";
        break;
      case ContentLookup::Found::unexaminable:
        text = place + " の " + at + " を確認できません" + note + ": " + std::strerror(lookup.error);
        break;
    }
    if (told.insert(text).second) found_warning(findings, "コンテンツ: " + text);
  }
  if (!told.empty()) return;
  std::string found;
  const size_t cars = game.config.cars.size() - std::count_if(wanted.unusable.begin(), wanted.unusable.end(),
                                                              [](const auto& item) { return item.first == KEY_CARS; });
  if (cars > 0) found = "content/cars の " + std::to_string(cars) + " 車種";
  if (wanted.paths.size() > cars) found += (found.empty() ? "" : "と ") + escape_control(wanted.paths.back());
  found_ok(findings, "コンテンツ: " + place + " に " + found + " があります" + note + "。");
}

// The game's configuration: what keeps the server from starting or players
// out of it, and the content it needs.
void check_game_config(Findings& findings, const Server& server, const GameTable& table, ContentCache& cache) {
  const auto found = table.servers.find(server.name);
  if (found == table.servers.end()) return;
  const ServerGame& game = found->second;
  report_ini_read(findings, LABEL_CFG, game.cfg_path, game.cfg, "ゲームの設定とポート");
  report_ini_read(findings, LABEL_ENTRY, game.entry_path, game.entry, "[CAR_N] ");
  bool settings_fine = true;
  for (const ConfigFault& fault : game.config.faults) {
    report_fault(findings, fault, game);
    if (!is_port_fault(fault.kind)) settings_fine = false;
  }
  report_plugin_clashes(findings, server.name, table);
  if (settings_fine && game.cfg.usable() && game.entry.usable()) {
    const GameConfig& config = game.config;
    found_ok(findings, "ゲーム設定: TRACK=" + escape_control(config.track) +
                           (config.config_track.empty() ? "" : ", CONFIG_TRACK=" + escape_control(config.config_track)) +
                           ", 車種 " + std::to_string(config.cars.size()) + ", MAX_CLIENTS=" +
                           escape_control(config.max_clients) + ", [CAR_N] " + std::to_string(*config.car_sections) +
                           " 個。");
  }
  report_content(findings, server, game, cache);
}

// Registrations whose servers run one command line can't be told apart:
// a direct stop of one ends the other's server too.
void check_command_line(Findings& findings, const std::string& name,
                        const std::map<std::string, std::vector<std::string>>& same) {
  const auto others = same.find(name);
  if (others == same.end()) return;
  for (const std::string& other : others->second) found_error(findings, same_command_text(name, other));
}

ServerFindings check_server(const Observed& seen, const PortClashes& clashes, const GameTable& games,
                            ContentCache& content, const std::map<std::string, std::vector<std::string>>& same,
                            bool json) {
  const Server& server = *seen.server;
  ServerFindings checked{server.name, server.mode, {}, json ? refusals_json(server) : boost::json::object()};
  switch (server.mode) {
    case Mode::not_a_record:
      found_error(checked.found, "登録内容が JSON オブジェクトではありません。");
      return checked;
    case Mode::systemd: check_systemd(checked.found, server); break;
    case Mode::direct: check_direct(checked.found, *server.record); break;
  }
  check_command_line(checked.found, server.name, same);
  check_game_config(checked.found, server, games, content);
  check_ports(checked.found, seen, clashes);
  check_held_ports(checked.found, seen);
  return checked;
}

bool any_error(const std::vector<ServerFindings>& servers) {
  for (const ServerFindings& server : servers) {
    for (const Finding& finding : server.found) {
      if (finding.level == Level::error) return true;
    }
  }
  return false;
}

// The findings as lines: a heading for each server, one line per finding
// with its symbol, and an empty line between servers.
void say_findings(const std::vector<ServerFindings>& servers) {
  bool first = true;
  for (const ServerFindings& server : servers) {
    if (!first) say("");
    first = false;
    switch (server.mode) {
      case Mode::systemd: say("==== systemd 管理サーバー '" + server.name + "' ===="); break;
      case Mode::direct: say("==== 手動サーバー '" + server.name + "' ===="); break;
      case Mode::not_a_record: say("==== '" + server.name + "' ===="); break;
    }
    for (const Finding& finding : server.found) {
      switch (finding.level) {
        case Level::ok: say("✅ " + finding.text); break;
        case Level::warning: say("⚠️ " + finding.text); break;
        case Level::error: say("❌ " + finding.text); break;
      }
      for (const std::string& line : finding.diff) say("    " + line);
    }
  }
}

// No record has no mode: null.
boost::json::value json_mode(Mode mode) {
  return mode == Mode::not_a_record ? boost::json::value(nullptr) : boost::json::value(mode_words(mode).json);
}

const char* json_level(Level level) {
  switch (level) {
    case Level::ok: return "ok";
    case Level::warning: return "warning";
    case Level::error: return "error";
  }
  return "error";
}

// The findings as one JSON document; `registered` is added when one name
// was asked about.
void print_json_findings(const std::vector<ServerFindings>& servers, std::optional<bool> registered) {
  boost::json::array list;
  for (const ServerFindings& server : servers) {
    boost::json::array found;
    for (const Finding& finding : server.found) {
      boost::json::object item{{"level", json_level(finding.level)}, {"text", finding.text}};
      if (!finding.diff.empty()) {
        std::string diff;
        for (const std::string& line : finding.diff) diff += line + "\n";
        item["diff"] = diff;
      }
      found.push_back(std::move(item));
    }
    list.push_back(boost::json::object{{"name", server.name},
                                       {"mode", json_mode(server.mode)},
                                       {"findings", std::move(found)},
                                       {"refusals", server.refused}});
  }
  boost::json::object document{{"ok", !any_error(servers)}, {"servers", std::move(list)}};
  if (registered) document["registered"] = *registered;
  print_json(document);
}

}  // namespace

int check_servers(const Invocation& invocation) {
  const ServerName& name = invocation.name;
  const Registry registry = load_config();
  const bool unregistered = name && !registry.contains(*name);
  std::vector<ServerFindings> servers;
  if (!unregistered && !registry.empty()) {
    std::vector<Server> resolved = resolve_servers(registry);
    const std::map<std::string, std::vector<std::string>> same = same_command_lines(resolved);
    const GameTable games = read_game_table(resolved);
    ContentCache content;
    // Every server is checked against one look at the host; systemd is asked
    // only when a port is held, to tell whose server holds it.
    const Host host(fleet_units(resolved, {"ControlGroup"}, Leftovers::not_asked));
    const Fleet fleet = observe(std::move(resolved), host, Gather::ports);
    const PortClashes clashes = port_clashes(fleet);
    for (const Observed& seen : fleet.observed) {
      if (name && seen.server->name != *name) continue;
      servers.push_back(check_server(seen, clashes, games, content, same, invocation.json));
    }
  }
  if (invocation.json) {
    print_json_findings(servers, name ? std::optional<bool>(!unregistered) : std::nullopt);
  } else if (unregistered) {
    say_not_registered(*name, registry);
  } else if (registry.empty()) {
    say(NO_SERVERS);
  } else {
    say_findings(servers);
  }
  return any_error(servers) ? 1 : 0;
}
