// check: looks for what would keep registered servers from starting or
// running side by side, before `start` finds out the hard way.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <algorithm>
#include <map>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "commands/commands.hpp"
#include "commands/json_output.hpp"
#include "console.hpp"
#include "control/server_ports.hpp"
#include "control/systemd.hpp"
#include "control/unit_template.hpp"
#include "file_access.hpp"
#include "paths.hpp"

namespace {

// What one finding is: fine, worth a look, or in the way of running.
enum class Level { ok, warning, error };

struct Finding {
  Level level;
  std::string text;  // the line without its symbol
};

// What was found about one registration, in the order it was found.
using Findings = std::vector<Finding>;

// How the record has the server run, which gives its heading.
enum class Mode { systemd, direct, not_a_record };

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
  const std::string what = use.label + ": " + use.path;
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
        found_error(findings, what + " を " + user + " が" + cannot_text(use.access) + " (" + *probe.refused_at +
                                  " に " + user + " の検索権限がありません)。");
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

// A path a direct server is started with, judged as the tool's user, which
// the server runs as.
void check_direct_path(Findings& findings, FileUse use) {
  if (use.path.empty()) {
    found_error(findings, use.label + ": パスが空です。");
    return;
  }
  if (use.access == Access::execute && use.path.find('/') == std::string::npos) {
    found_warning(findings, use.label + ": " + use.path + " は PATH から探されます。");
    const std::optional<std::string> found = find_in_path(use.path);
    if (!found) {
      found_error(findings, use.label + ": " + use.path + " が PATH に見つかりません。");
      return;
    }
    use.path = *found;
  } else if (use.path[0] != '/') {
    found_warning(findings, use.label + ": " + use.path + " は相対パスです。start を実行するディレクトリによって指す先が変わります。");
  }
  report_file(findings, use, probe_file(use.path, use.access), "", true);
}

void check_direct(Findings& findings, const ServerRecord& record) {
  const std::pair<std::string_view, FileUse> needed[] = {
      {KEY_ACSERVER, {LABEL_AC, "", Access::execute}},
      {KEY_CFG, {LABEL_CFG, "", Access::read}},
      {KEY_ENTRY, {LABEL_ENTRY, "", Access::read}},
  };
  for (auto [key, use] : needed) {
    if (!record.contains(key)) {
      found_error(findings, "登録に \"" + std::string(key) + "\" がありません。");
      continue;
    }
    use.path = record_member(record, key);
    check_direct_path(findings, use);
  }
}

void check_template(Findings& findings) {
  const std::string& path = SYSTEMD_TEMPLATE;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    found_error(findings, "テンプレート " + path + " がありません。systemd 管理で起動できません。");
    return;
  }
  if (stat(path.c_str(), &st) != 0) {
    found_error(findings, "テンプレート " + path + " を読めません: " + std::strerror(errno));
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    found_error(findings, "テンプレート " + path + " は通常のファイルではありません。");
    return;
  }
  std::ifstream in(path, std::ios::binary);
  const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (!in && !in.eof()) {
    found_error(findings, "テンプレート " + path + " を読めません: " + std::strerror(errno));
  } else if (content == TEMPLATE_CONTENT) {
    found_ok(findings, "テンプレート " + path + " は同梱の内容と同じです。");
  } else {
    found_warning(findings, "テンプレート " + path + " は同梱の内容と異なります。");
  }
}

void check_systemd(Findings& findings, const std::string& name, const ServerRecord& record) {
  const bool usable = is_usable_instance_name(name);
  if (usable) {
    found_ok(findings, "ユニット名 " + unit_instance_name(name) + " を systemd はそのまま使えます。");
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
  if (usable) {
    fixed.push_back({KEY_CFG, {LABEL_CFG, fixed_cfg(name), Access::read}});
    fixed.push_back({KEY_ENTRY, {LABEL_ENTRY, fixed_entry(name), Access::read}});
  }
  for (const auto& [key, use] : fixed) {
    report_file(findings, use, probe_file_as(use.path, account, use.access), account ? account->name : "", account);
  }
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
// really runs with, could be read.
struct PortTable {
  std::map<std::string, std::pair<std::string, ServerPorts>> files;  // name -> (cfg path, what it gave)
  std::vector<PortUse> uses;                                           // in registry order
  // (protocol, port) -> the indexes in `uses` of everything that asks for it
  std::map<std::pair<std::string_view, int>, std::vector<size_t>> by_port;
  std::map<std::string, std::vector<size_t>> by_server;  // name -> its indexes in `uses`
};

std::optional<std::string> cfg_in_use(const std::string& name, const boost::json::value& value) {
  if (!value.is_object()) return std::nullopt;
  const ServerRecord& record = value.get_object();
  if (is_systemd_managed(record)) {
    if (!is_usable_instance_name(name)) return std::nullopt;
    return fixed_cfg(name);
  }
  if (!record.contains(KEY_CFG)) return std::nullopt;
  return record_member(record, KEY_CFG);
}

bool is_readable_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0;
}

PortTable read_port_table(const Registry& registry) {
  PortTable table;
  for (const auto& member : registry) {
    const std::string name(member.key());
    const std::optional<std::string> cfg = cfg_in_use(name, member.value());
    if (!cfg || !is_readable_file(*cfg)) continue;
    ServerPorts ports = read_server_ports(*cfg);
    for (const PortSetting& setting : ports.settings) {
      if (!setting.port) continue;
      const size_t index = table.uses.size();
      table.uses.push_back({name, setting.key, setting.protocol, *setting.port});
      table.by_port[{setting.protocol, *setting.port}].push_back(index);
      table.by_server[name].push_back(index);
    }
    table.files[name] = {*cfg, std::move(ports)};
  }
  return table;
}

void check_ports(Findings& findings, const std::string& name, const PortTable& table) {
  const auto file = table.files.find(name);
  if (file == table.files.end()) return;  // no readable server_cfg.ini: told above
  const auto& [cfg, ports] = file->second;
  if (!ports.error.empty()) {
    found_warning(findings, "ポート: " + cfg + " を解析できません: " + ports.error);
    return;
  }
  std::string fine;
  for (const PortSetting& setting : ports.settings) {
    const std::string key(setting.key);
    if (!setting.present) {
      found_warning(findings, "ポート: " + cfg + " の [SERVER] に " + key + " がありません。");
    } else if (!setting.port) {
      found_warning(findings, "ポート: " + key + " の値 '" + setting.text + "' はポート番号ではありません。");
    } else {
      fine += (fine.empty() ? "" : ", ") + key + "=" + std::to_string(*setting.port);
    }
  }
  // Every pair of uses of one port that involves this server, in registry
  // order: looked up through the port, so the work grows with the ports
  // this server shares, not with the whole registry.
  std::vector<std::pair<size_t, size_t>> pairs;
  if (const auto own = table.by_server.find(name); own != table.by_server.end()) {
    for (const size_t mine : own->second) {
      const PortUse& use = table.uses[mine];
      for (const size_t other : table.by_port.at({use.protocol, use.port})) {
        if (other != mine) pairs.emplace_back(std::min(mine, other), std::max(mine, other));
      }
    }
  }
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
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

ServerFindings check_server(const std::string& name, const boost::json::value& value, const PortTable& table) {
  ServerFindings server{name, Mode::not_a_record, {}};
  if (!value.is_object()) {
    found_error(server.found, "登録内容が JSON オブジェクトではありません。");
    return server;
  }
  const ServerRecord& record = value.get_object();
  if (is_systemd_managed(record)) {
    server.mode = Mode::systemd;
    check_systemd(server.found, name, record);
  } else {
    server.mode = Mode::direct;
    check_direct(server.found, record);
  }
  check_ports(server.found, name, table);
  return server;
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

boost::json::value json_mode(Mode mode) {
  switch (mode) {
    case Mode::systemd: return "systemd";
    case Mode::direct: return "direct";
    case Mode::not_a_record: return nullptr;
  }
  return nullptr;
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
  const Registry registry = load_config();
  const bool unregistered = name && !registry.contains(*name);
  std::vector<ServerFindings> servers;
  if (!unregistered && !registry.empty()) {
    const PortTable table = read_port_table(registry);
    for (const auto& member : registry) {
      const std::string server(member.key());
      if (name && server != *name) continue;
      servers.push_back(check_server(server, member.value(), table));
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
