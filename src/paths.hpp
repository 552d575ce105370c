#pragma once
#include <string>

// The fixed places and names the tool reads, writes and runs with. None of
// them can be changed by an option or the environment.

// The registry, its directory and the lock file held while it is changed.
inline const std::string CONFIG_DIR = "/etc/zarv";
inline const std::string CONFIG_FILE = CONFIG_DIR + "/servers.json";
inline const std::string LOCK_FILE = CONFIG_FILE + ".lock";
// Where failure alerts go (zarv alert): root's alone, as it holds secrets.
inline const std::string ALERTS_FILE = CONFIG_DIR + "/alerts.conf";

// The systemd template unit that systemd-managed servers are instances of:
// the instance of server NAME is UNIT_PREFIX NAME UNIT_SUFFIX.
inline const std::string UNIT_PREFIX = "assettocorsa@";
inline const std::string UNIT_SUFFIX = ".service";
inline const std::string SYSTEMD_UNIT_DIR = "/etc/systemd/system";
inline const std::string SYSTEMD_TEMPLATE = SYSTEMD_UNIT_DIR + "/" + UNIT_PREFIX + UNIT_SUFFIX;

// The account the template runs every systemd-managed server as.
inline const std::string SERVICE_USER = "steam";

// Root's records of the direct servers it launched, and the lock file held
// while they change. Under /run, a tmpfs: they go at boot with the processes.
inline const std::string RUN_DIR = "/run/zarv";
inline const std::string LAUNCHES_FILE = RUN_DIR + "/launches.json";
inline const std::string LAUNCHES_LOCK = LAUNCHES_FILE + ".lock";
// The lock of one registered name, held while its server is started,
// restarted or removed: RUN_DIR/NAME_LOCK_PREFIX HASH NAME_LOCK_SUFFIX, the
// hash of the name in hexadecimal (any name fits in a file name this way).
inline const std::string NAME_LOCK_PREFIX = "name-";
inline const std::string NAME_LOCK_SUFFIX = ".lock";

// The dedicated server's installation, as the template unit runs it.
inline const std::string SERVER_HOME = "/home/steam/assetto_corsa";
inline const std::string DEFAULT_ACSERVER = SERVER_HOME + "/acServer";
inline const std::string SERVERS_DIR_NAME = "servers";
inline const std::string SERVERS_DIR = SERVER_HOME + "/" + SERVERS_DIR_NAME;
inline const std::string SHARED_LOG = SERVER_HOME + "/logs/server.log";

// The directory of one server's own files under the installation.
inline std::string server_dir(const std::string& name) { return SERVERS_DIR + "/" + name; }

// The configuration files the template runs a server with: the unit fills
// in its instance name (%i) where `name` goes.
inline std::string fixed_cfg(const std::string& name) { return server_dir(name) + "/cfg/server_cfg.ini"; }
inline std::string fixed_entry(const std::string& name) { return server_dir(name) + "/cfg/entry_list.ini"; }

// One server's own log directory and log file: logs follows the file, and a
// direct server's output is appended to it when the directory exists.
inline const std::string LOGS_DIR_NAME = "logs";
inline const std::string LOG_FILE_NAME = "server.log";
inline std::string server_log_dir(const std::string& name) { return server_dir(name) + "/" + LOGS_DIR_NAME; }
inline std::string server_log(const std::string& name) { return server_log_dir(name) + "/" + LOG_FILE_NAME; }
