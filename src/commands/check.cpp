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
#include <map>

#include "commands/commands.hpp"
#include "console.hpp"
#include "control/server_ports.hpp"
#include "control/systemd.hpp"
#include "control/unit_template.hpp"
#include "file_access.hpp"
#include "paths.hpp"

namespace {

// The user the unit template runs servers as.
constexpr const char* SERVICE_USER = "steam";
// Where a program named without a slash is looked for when PATH is unset,
// as the C library does.
constexpr const char* DEFAULT_PATH = "/bin:/usr/bin";

// Whether any finding so far was an error.
struct Findings {
  bool any_error = false;
};

void found_ok(const std::string& text) { say("✅ " + text); }
void found_warning(const std::string& text) { say("⚠️ " + text); }
void found_error(Findings& findings, const std::string& text) {
  findings.any_error = true;
  say("❌ " + text);
}

// The files a systemd-managed server really runs with, fixed by the template.
std::string systemd_cfg(const std::string& name) { return server_dir(name) + "/cfg/server_cfg.ini"; }
std::string systemd_entry(const std::string& name) { return server_dir(name) + "/cfg/entry_list.ini"; }

// A file a server needs, the label that `list` gives it, and what is done
// with it.
struct FileUse {
  std::string label;  // "AC", "CFG" or "ENTRY"
  std::string path;
  Access access;
};

std::string can_text(Access access) { return access == Access::read ? "読めます" : "実行できます"; }
std::string cannot_text(Access access) { return access == Access::read ? "読めません" : "実行できません"; }

// Whose access to the file counts: the tool's own user (a direct server runs
// as that), the service user, or nobody's when that user does not exist.
enum class Judge { tool, account, existence };

void check_file(Findings& findings, const FileUse& use, Judge judge, const Account* account = nullptr) {
  const std::string what = use.label + ": " + use.path;
  struct stat st;
  if (stat(use.path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      found_error(findings, what + " がありません。");
    } else {
      found_error(findings, what + " を確認できません: " + std::strerror(errno));
    }
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    found_error(findings, what + " は通常のファイルではありません。");
    return;
  }
  switch (judge) {
    case Judge::tool:
      if (faccessat(AT_FDCWD, use.path.c_str(), use.access == Access::read ? R_OK : X_OK, AT_EACCESS) != 0) {
        found_error(findings, what + " を" + cannot_text(use.access) + ": " + std::strerror(errno));
      } else {
        found_ok(what + " を" + can_text(use.access) + "。");
      }
      return;
    case Judge::account: {
      const std::string user = account->name;
      const std::optional<std::string> refused = access_refused_at(use.path, *account, use.access);
      if (!refused) {
        found_ok(what + " を " + user + " が" + can_text(use.access) + "。");
      } else if (*refused == use.path) {
        found_error(findings, what + " を " + user + " が" + cannot_text(use.access) + " (" +
                                  (use.access == Access::read ? "読み取り" : "実行") + "権限がありません)。");
      } else {
        found_error(findings, what + " を " + user + " が" + cannot_text(use.access) + " (" + *refused + " に " +
                                  user + " の検索権限がありません)。");
      }
      return;
    }
    case Judge::existence:
      found_ok(what + " があります。");
      return;
  }
}

// Where posix_spawnp finds a program named without a slash: the first
// executable regular file among the PATH directories (an empty entry is the
// current directory), else the first candidate that exists, so that what is
// wrong with it can be told.
std::optional<std::string> search_path(const std::string& program) {
  const char* path_variable = std::getenv("PATH");
  const std::string directories = path_variable ? path_variable : DEFAULT_PATH;
  std::optional<std::string> existing;
  size_t start = 0;
  for (;;) {
    const size_t colon = directories.find(':', start);
    const size_t length = colon == std::string::npos ? std::string::npos : colon - start;
    const std::string directory = directories.substr(start, length);
    const std::string candidate = (directory.empty() ? "." : directory) + "/" + program;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode) && faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) return candidate;
      if (!existing) existing = candidate;
    }
    if (colon == std::string::npos) return existing;
    start = colon + 1;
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
    found_warning(use.label + ": " + use.path + " は PATH から探されます。");
    const std::optional<std::string> found = search_path(use.path);
    if (!found) {
      found_error(findings, use.label + ": " + use.path + " が PATH に見つかりません。");
      return;
    }
    use.path = *found;
  } else if (use.path[0] != '/') {
    found_warning(use.label + ": " + use.path + " は相対パスです。start を実行するディレクトリによって指す先が変わります。");
  }
  check_file(findings, use, Judge::tool);
}

void check_direct(Findings& findings, const ServerRecord& record) {
  const std::pair<const char*, FileUse> needed[] = {
      {"acServer", {"AC", "", Access::execute}},
      {"cfg", {"CFG", "", Access::read}},
      {"entry", {"ENTRY", "", Access::read}},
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
    found_ok("テンプレート " + path + " は同梱の内容と同じです。");
  } else {
    found_warning("テンプレート " + path + " は同梱の内容と異なります。");
  }
}

void check_systemd(Findings& findings, const std::string& name, const ServerRecord& record) {
  const bool usable = is_usable_instance_name(name);
  if (usable) {
    found_ok("ユニット名 " + unit_instance_name(name) + " を systemd はそのまま使えます。");
  } else {
    found_error(findings, unusable_name_text(name));
  }
  check_template(findings);

  const std::optional<Account> service_user = find_account(SERVICE_USER);
  if (!service_user) {
    found_error(findings, std::string("ユーザー ") + SERVICE_USER + " が存在しません。systemd はこのユーザーでサーバーを動かします。");
  }
  const Judge judge = service_user ? Judge::account : Judge::existence;
  const Account* account = service_user ? &*service_user : nullptr;

  // What the template runs, and what registration stored for it. With an
  // unusable name the configuration paths can't even be named.
  std::vector<std::pair<const char*, FileUse>> fixed = {{"acServer", {"AC", DEFAULT_ACSERVER, Access::execute}}};
  if (usable) {
    fixed.push_back({"cfg", {"CFG", systemd_cfg(name), Access::read}});
    fixed.push_back({"entry", {"ENTRY", systemd_entry(name), Access::read}});
  }
  for (const auto& [key, use] : fixed) check_file(findings, use, judge, account);
  for (const auto& [key, use] : fixed) {
    if (!record.contains(key)) continue;
    const std::string registered = record_member(record, key);
    if (registered == use.path) continue;
    found_warning("登録された " + use.label + " " + registered + " は systemd では使われません。使われるのは " +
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
};

std::optional<std::string> cfg_in_use(const std::string& name, const boost::json::value& value) {
  if (!value.is_object()) return std::nullopt;
  const ServerRecord& record = value.get_object();
  if (is_systemd_managed(record)) {
    if (!is_usable_instance_name(name)) return std::nullopt;
    return systemd_cfg(name);
  }
  if (!record.contains("cfg")) return std::nullopt;
  return record_member(record, "cfg");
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
      if (setting.port) table.uses.push_back({name, setting.key, setting.protocol, *setting.port});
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
    found_warning("ポート: " + cfg + " を解析できません: " + ports.error);
    return;
  }
  std::string fine;
  for (const PortSetting& setting : ports.settings) {
    const std::string key(setting.key);
    if (!setting.present) {
      found_warning("ポート: " + cfg + " の [SERVER] に " + key + " がありません。");
    } else if (!setting.port) {
      found_warning("ポート: " + key + " の値 '" + setting.text + "' はポート番号ではありません。");
    } else {
      fine += (fine.empty() ? "" : ", ") + key + "=" + std::to_string(*setting.port);
    }
  }
  bool clash = false;
  const std::vector<PortUse>& uses = table.uses;
  for (size_t i = 0; i < uses.size(); ++i) {
    for (size_t j = i + 1; j < uses.size(); ++j) {
      const PortUse& a = uses[i];
      const PortUse& b = uses[j];
      if (a.protocol != b.protocol || a.port != b.port || (a.server != name && b.server != name)) continue;
      clash = true;
      found_error(findings, "ポート: " + std::string(a.protocol) + " " + std::to_string(a.port) + " が '" + a.server +
                                "' の " + std::string(a.key) + " と '" + b.server + "' の " + std::string(b.key) +
                                " で重なっています。");
    }
  }
  if (!clash && !fine.empty()) found_ok("ポート: " + fine + " はほかと重なりません。");
}

void check_server(Findings& findings, const std::string& name, const boost::json::value& value,
                  const PortTable& table) {
  if (!value.is_object()) {
    say("==== '" + name + "' ====");
    found_error(findings, "登録内容が JSON オブジェクトではありません。");
    return;
  }
  const ServerRecord& record = value.get_object();
  if (is_systemd_managed(record)) {
    say("==== systemd 管理サーバー '" + name + "' ====");
    check_systemd(findings, name, record);
  } else {
    say("==== 手動サーバー '" + name + "' ====");
    check_direct(findings, record);
  }
  check_ports(findings, name, table);
}

}  // namespace

int check_servers(const ServerName& name) {
  const Registry registry = load_config();
  if (name && !registry.contains(*name)) {
    say_not_registered(*name);
    return 0;
  }
  if (registry.empty()) {
    say(NO_SERVERS);
    return 0;
  }
  const PortTable table = read_port_table(registry);
  Findings findings;
  bool first = true;
  for (const auto& member : registry) {
    const std::string server(member.key());
    if (name && server != *name) continue;
    if (!first) say("");
    first = false;
    check_server(findings, server, member.value(), table);
  }
  return findings.any_error ? 1 : 0;
}
