// check: looks for what would keep registered servers from starting or
// running side by side, before `start` finds out the hard way.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "commands/commands.hpp"
#include "commands/json_output.hpp"
#include "commands/server.hpp"
#include "commands/ports.hpp"
#include "console.hpp"
#include "control/listening.hpp"
#include "control/processes.hpp"
#include "control/server_ports.hpp"
#include "control/systemd.hpp"
#include "control/unit_template.hpp"
#include "files.hpp"
#include "identity.hpp"
#include "paths.hpp"
#include "utf8.hpp"

namespace {

// The most of the installed template that is read to compare it with ours.
constexpr size_t MAX_TEMPLATE_SIZE = 64 * 1024;

// What one finding is: fine, worth a look, or in the way of running.
enum class Level { ok, warning, error };

struct Finding {
  Level level;
  std::string text;  // the line without its symbol
};

// What was found about one registration, in the order it was found.
using Findings = std::vector<Finding>;

struct ServerFindings {
  std::string name;
  Mode mode = Mode::not_a_record;
  Findings found;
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
    case LaunchIdentity::Kind::root: found_ok(findings, what + " は root の権限で実行されます。"); break;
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
}

void check_template(Findings& findings) {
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
  } else {
    found_warning(findings, "テンプレート " + path + " は同梱の内容と異なります。");
  }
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
  check_template(findings);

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

// The ports of every registration whose server_cfg.ini, the one its server
// really runs with, could be read, and who holds each of them now.
struct PortTable {
  std::map<std::string, CfgPorts> files;  // name -> what reading its cfg gave
  std::vector<PortUse> uses;              // in registry order
  std::vector<PortOwners> owners;         // who holds uses[i] now
  std::map<std::string, std::vector<size_t>> by_server;  // name -> its indexes in `uses`
  // Every two uses of one port, (i, j) with i < j, in that order.
  std::vector<std::pair<size_t, size_t>> clashes;
  // Looked up when a port is held: the units' control groups, and whose
  // server each process is.
  UnitGroups groups;
  ProcessNames names;
};

PortTable read_port_table(const std::vector<Server>& servers) {
  PortTable table;
  std::vector<std::pair<Protocol, int>> wanted;
  for (const Server& server : servers) {
    const std::string& name = server.name;
    if (!server.record) continue;
    CfgPorts cfg = read_cfg_ports(server);
    for (const PortSetting& setting : cfg.ports.settings) {
      if (!setting.port) continue;
      const size_t index = table.uses.size();
      table.uses.push_back({name, setting.key, setting.protocol, *setting.port});
      table.by_server[name].push_back(index);
      wanted.emplace_back(protocol_of(setting.protocol), *setting.port);
    }
    table.files[name] = std::move(cfg);
  }
  for (size_t i = 0; i < table.uses.size(); ++i) {
    for (size_t j = i + 1; j < table.uses.size(); ++j) {
      const PortUse& a = table.uses[i];
      const PortUse& b = table.uses[j];
      if (a.port == b.port && a.protocol == b.protocol) table.clashes.emplace_back(i, j);
    }
  }
  // One look at the kernel's tables and /proc for every port of every server.
  table.owners = find_port_owners(wanted);
  if (std::any_of(table.owners.begin(), table.owners.end(), [](const PortOwners& owners) { return owners.held; })) {
    table.groups = server_unit_groups(servers);
    table.names = registered_processes(servers, table.groups);
  }
  return table;
}

// A port of this server that another program holds keeps the server from
// starting: an error while the server is not running.
void check_held_ports(Findings& findings, const Server& server, const PortTable& table) {
  const auto own = table.by_server.find(server.name);
  if (own == table.by_server.end()) return;
  std::optional<std::vector<pid_t>> running;  // looked up only when a port is held
  for (const size_t index : own->second) {
    const PortOwners& owners = table.owners[index];
    if (!owners.error.empty() || !owners.held) continue;
    if (!running) running = server_processes(server, table.groups).all();
    if (!running->empty()) return;  // the server runs: what it holds is its own
    const PortUse& use = table.uses[index];
    const std::string port = std::string(use.protocol) + " " + std::to_string(use.port) + " (" + std::string(use.key) + ")";
    if (owners.holders.empty()) {
      found_warning(findings, "ポート: " + port + " は使用中です (使っているプロセスは見えません)。");
      continue;
    }
    std::string who;
    for (const PortHolder& holder : owners.holders) {
      const auto server = table.names.find(holder.pid);
      who += (who.empty() ? "" : ", ") + holder_label({holder, server == table.names.end() ? "" : server->second});
    }
    found_error(findings, "ポート: " + port + " はほかのプロセスが使っています: " + who + "。");
  }
}

void check_ports(Findings& findings, const std::string& name, const PortTable& table) {
  const auto file = table.files.find(name);
  if (file == table.files.end()) return;
  const CfgPorts& cfg = file->second;
  // A missing or unreadable file, or no account to read it as, is told
  // above with the file itself.
  if (!cfg.path || cfg.no_account) return;
  if (cfg.outcome == ReadOutcome::too_large) {
    found_warning(findings, "ポート: " + *cfg.path + " は " + std::to_string(MAX_CFG_SIZE >> 20) +
                                " MiB を超えるため読みません。ポートは確かめていません。");
    return;
  }
  if (cfg.outcome != ReadOutcome::content) return;
  const ServerPorts& ports = cfg.ports;
  if (!ports.error.empty()) {
    found_warning(findings, "ポート: " + *cfg.path + " を解析できません: " + escape_control(ports.error));
    return;
  }
  std::string fine;
  for (const PortSetting& setting : ports.settings) {
    const std::string key(setting.key);
    if (!setting.present) {
      found_warning(findings, "ポート: " + *cfg.path + " の [SERVER] に " + key + " がありません。");
    } else if (!setting.port) {
      found_warning(findings, "ポート: " + key + " の値 '" + escape_control(setting.text) + "' はポート番号ではありません。");
    } else {
      fine += (fine.empty() ? "" : ", ") + key + "=" + std::to_string(*setting.port);
    }
  }
  // Every pair of uses of one port that involves this server, in registry order.
  std::vector<std::pair<size_t, size_t>> pairs;
  for (const auto& pair : table.clashes) {
    if (table.uses[pair.first].server == name || table.uses[pair.second].server == name) pairs.push_back(pair);
  }
  const bool clash = !pairs.empty();
  for (const auto& [i, j] : pairs) {
    const PortUse& a = table.uses[i];
    const PortUse& b = table.uses[j];
    found_error(findings, "ポート: " + std::string(a.protocol) + " " + std::to_string(a.port) + " が '" + a.server +
                              "' の " + std::string(a.key) + " と '" + b.server + "' の " + std::string(b.key) +
                              " で重なっています。");
  }
  if (!clash && !fine.empty()) found_ok(findings, "ポート: " + fine + " はほかと重なりません。");
}

// Registrations whose servers run one command line can't be told apart:
// a direct stop of one ends the other's server too.
void check_command_line(Findings& findings, const std::string& name,
                        const std::map<std::string, std::vector<std::string>>& same) {
  const auto others = same.find(name);
  if (others == same.end()) return;
  for (const std::string& other : others->second) found_error(findings, same_command_text(name, other));
}

ServerFindings check_server(const Server& server, const PortTable& table,
                            const std::map<std::string, std::vector<std::string>>& same) {
  ServerFindings checked{server.name, server.mode, {}};
  switch (server.mode) {
    case Mode::not_a_record:
      found_error(checked.found, "登録内容が JSON オブジェクトではありません。");
      return checked;
    case Mode::systemd: check_systemd(checked.found, server); break;
    case Mode::direct: check_direct(checked.found, *server.record); break;
  }
  check_command_line(checked.found, server.name, same);
  check_ports(checked.found, server.name, table);
  check_held_ports(checked.found, server, table);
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
      found.push_back(boost::json::object{{"level", json_level(finding.level)}, {"text", finding.text}});
    }
    list.push_back(boost::json::object{
        {"name", server.name}, {"mode", json_mode(server.mode)}, {"findings", std::move(found)}});
  }
  boost::json::object document{{"ok", !any_error(servers)}, {"servers", std::move(list)}};
  if (registered) document["registered"] = *registered;
  print_json(document);
}

}  // namespace

int check_servers(const Invocation& invocation) {
  const ServerName& name = invocation.name;
  // Every server is checked against one look at the host's processes.
  const HostSnapshot look;
  const Registry registry = load_config();
  const bool unregistered = name && !registry.contains(*name);
  std::vector<ServerFindings> servers;
  if (!unregistered && !registry.empty()) {
    const std::vector<Server> resolved = resolve_servers(registry);
    const PortTable table = read_port_table(resolved);
    const std::map<std::string, std::vector<std::string>> same = same_command_lines(resolved);
    for (const Server& server : resolved) {
      if (name && server.name != *name) continue;
      servers.push_back(check_server(server, table, same));
    }
  }
  if (invocation.json) {
    print_json_findings(servers, name ? std::optional<bool>(!unregistered) : std::nullopt);
  } else if (unregistered) {
    say_not_registered(*name);
  } else if (registry.empty()) {
    say(NO_SERVERS);
  } else {
    say_findings(servers);
  }
  return any_error(servers) ? 1 : 0;
}
