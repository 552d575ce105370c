#pragma once
#include <string>

// The fixed places the tool reads and writes. None of them can be changed by
// an option or the environment.

// The registry, its directory and the lock file held while it is changed.
inline const std::string CONFIG_DIR = "/etc/zarv";
inline const std::string CONFIG_FILE = CONFIG_DIR + "/servers.json";
inline const std::string LOCK_FILE = CONFIG_FILE + ".lock";

// Root's records of the direct servers it launched, and the lock file held
// while they change. Under /run, a tmpfs: they go at boot with the processes.
inline const std::string RUN_DIR = "/run/zarv";
inline const std::string LAUNCHES_FILE = RUN_DIR + "/launches.json";
inline const std::string LAUNCHES_LOCK = LAUNCHES_FILE + ".lock";

// The systemd template unit that systemd-managed servers are instances of.
inline const std::string SYSTEMD_TEMPLATE = "/etc/systemd/system/assettocorsa@.service";

// The dedicated server's installation, as the template unit runs it.
inline const std::string SERVER_HOME = "/home/steam/assetto_corsa";
inline const std::string DEFAULT_ACSERVER = SERVER_HOME + "/acServer";
inline const std::string SERVERS_DIR = SERVER_HOME + "/servers";
inline const std::string SHARED_LOG = SERVER_HOME + "/logs/server.log";

// The directory of one server's own files under the installation.
inline std::string server_dir(const std::string& name) { return SERVERS_DIR + "/" + name; }

// One server's own log directory and log file: logs follows the file, and a
// direct server's output is appended to it when the directory exists.
inline std::string server_log_dir(const std::string& name) { return server_dir(name) + "/logs"; }
inline std::string server_log(const std::string& name) { return server_log_dir(name) + "/server.log"; }
