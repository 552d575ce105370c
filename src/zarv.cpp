// zarv: registers dedicated racing-simulator server instances by name and
// starts, stops, inspects and follows them, through systemd or directly.

#include <charconv>
#include <cstring>
#include <optional>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands/commands.hpp"
#include "console.hpp"
#include "control/runner.hpp"
#include "program.hpp"
#include "utf8.hpp"

namespace {

// Whether a command takes the server's name (schedule: and then an action
// and a calendar expression, each optional).
enum class Takes { nothing, name, optional_name, schedule };

// The options a command accepts besides -h/--help.
enum Accepts : unsigned {
  NONE = 0,
  ALL = 1 << 0,        // --all
  JSON = 1 << 1,       // --json
  LINES = 1 << 2,      // -n N
  NO_FOLLOW = 1 << 3,  // --no-follow
  REGISTER = 1 << 4,   // add's --name, --cfg, --entry, --acserver, --systemd, --dry-run
  YES = 1 << 5,        // --yes
  PROMETHEUS = 1 << 6,  // --prometheus [--output FILE]
  TEST = 1 << 7,        // alert's --test
  CLEAR = 1 << 8,      // schedule's --clear
  RUN = 1 << 9,        // schedule's --run
};

// One row drives everything about a command: its parser in run, its line in the main help, its own
// usage and help text, and the handler that is called at the end. `accepts` is a union of Accepts
// bits.
struct Command {
  const char* name;
  const char* help;
  Takes takes;
  unsigned accepts;
  int (*run)(const Invocation& invocation);
};

// Every command, in the order that help and usage list them. Each handler
// lives in src/commands/<name>.cpp; enable and disable, the two directions
// of one verb, share boot.cpp.
const Command COMMANDS[] = {
    {"add", "register a server, or replace a registration, through a short dialogue or from options",
     Takes::nothing, REGISTER | JSON, add_server},
    {"list", "list the registered servers and their settings", Takes::nothing, JSON, list_servers},
    {"status", "show the running servers of both modes, or one registered server's state", Takes::optional_name,
     ALL | JSON | PROMETHEUS, status},
    {"start", "start a registered server", Takes::name, NONE, start_server},
    {"stop", "stop a registered server", Takes::name, NONE, stop_server},
    {"logs", "show a registered server's log, following it until Ctrl+C", Takes::name, LINES | NO_FOLLOW,
     logs_server},
    {"remove", "stop a registered server and remove its registration", Takes::name, YES, remove_server},
    {"restart", "restart a registered server", Takes::name, NONE, restart_server},
    {"check", "look for problems that would keep one registered server, or all, from running", Takes::optional_name,
     JSON, check_servers},
    {"enable", "have a systemd-managed server start at boot", Takes::name, NONE, enable_server},
    {"disable", "keep a systemd-managed server from starting at boot", Takes::name, NONE, disable_server},
    {"alert", "tell the journal and the sinks of /etc/zarv/alerts.conf that systemd gave up on a server",
     Takes::optional_name, TEST, alert_server},
    {"schedule", "restart, stop or start a registered server at set times, on systemd's timers; or list the schedules",
     Takes::schedule, JSON | CLEAR | RUN, schedule},
};

// The actions a schedule runs.
const std::vector<std::string> SCHEDULE_ACTIONS = {"restart", "stop", "start"};

// The options, as usage shows them and help explains them.
struct OptionText {
  // A single bit, tested against a command's `accepts`. One row may stand for several options, as
  // the REGISTER row does.
  Accepts flag;
  const char* usage;
  const char* help;
};
const OptionText OPTIONS[] = {
    {REGISTER, "[--name NAME --cfg PATH --entry PATH [--acserver PATH] [--systemd] [--dry-run]]",
     "--name NAME    register without the dialogue, under this name; needs --cfg and --entry\n"
     "  --cfg PATH     the server's server_cfg.ini\n"
     "  --entry PATH   the server's entry_list.ini\n"
     "  --acserver PATH\n"
     "                 the dedicated server executable (the default one when not given)\n"
     "  --systemd      manage the server with systemd (direct when not given)\n"
     "  --dry-run      say what would change, and change nothing"},
    {ALL, "[--all]", "--all          one line for every registered server: mode, state, PIDs, ports, boot"},
    {JSON, "[--json]", "--json         print one JSON document instead of text"},
    {PROMETHEUS, "[--prometheus [--output FILE]]",
     "--prometheus   with --all: print the servers' metrics for Prometheus\n"
     "  --output FILE  with --prometheus: replace FILE with them atomically instead"},
    {LINES, "[-n N]", "-n, --lines N  show the last N lines (10 by default)"},
    {NO_FOLLOW, "[--no-follow]", "--no-follow    print the lines and exit instead of following"},
    {YES, "[--yes]", "--yes          remove without asking"},
    {TEST, "[--test]", "--test         send a test message through every sink instead"},
    {CLEAR, "[--clear]", "--clear        with a name and an action: remove that schedule"},
    {RUN, "[--run]", "--run          with a name and an action: run it now as its timer does"},
};

constexpr const char* HELP_OPTION = "-h, --help     show this help and exit";
constexpr const char* VERSION_OPTION = "--version      show the version screen and exit";
constexpr const char* NAME_HELP = "the server's registered name";
constexpr const char* ACTION_HELP = "what the schedule does: restart (only a running server), stop or start";
constexpr const char* CALENDAR_HELP = "when: a systemd calendar expression, such as '*-*-* 05:00:00 Asia/Tokyo'";

int version() {
  say("=================");
  say("ZARV");
  say("ZarvKeeper");
  say(std::string("Version:") + VERSION);
  say("=================");
  return 0;
}

// What is wrong with add's options, as a usage error: the dialogue takes
// none, and a registration from options needs all three of the name and the
// two paths, and a name that is more than blanks (it is stored trimmed).
std::optional<std::string> registration_error(const Invocation& invocation) {
  const Registration& options = invocation.registration;
  const std::pair<const char*, bool> needed[] = {
      {"--name", options.name.has_value()}, {"--cfg", options.cfg.has_value()}, {"--entry", options.entry.has_value()}};
  std::vector<std::string> missing;
  for (const auto& [option, given] : needed)
    if (!given) missing.push_back(option);
  if (missing.empty()) {
    if (trim_unicode_space(*options.name).empty()) return "--name is empty, or only blanks";
    return std::nullopt;
  }
  if (missing.size() < std::size(needed)) {
    const std::string which = missing.size() == 1 ? missing[0] + " is" : missing[0] + " and " + missing[1] + " are";
    return which + " missing: a registration from options needs all of --name, --cfg and --entry";
  }
  if (options.acserver || options.systemd || options.dry_run || invocation.json)
    return "--acserver, --systemd, --dry-run and --json need --name, --cfg and --entry";
  return std::nullopt;
}

// The number that logs' -n gives, or why it is none, as a usage error:
// decimal digits alone (journalctl and tail are given the number as it is
// meant, never CLI11's reading of a floating-point range).
std::optional<std::string> lines_error(const std::string& text, long& lines) {
  const std::string shown = "'" + escape_control(text) + "'";
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
    return "-n takes a whole number of lines, 0 or more, such as -n 50 (" + shown + " is not one)";
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), lines);
  if (error != std::errc() || end != text.data() + text.size())
    return "-n takes a whole number of lines: " + shown + " is more than can be counted";
  return std::nullopt;
}

// What is wrong with schedule's operands and options, as a usage error: an
// action goes with a calendar expression (set), --clear or --run; --json
// only with a listing.
const char* schedule_error(const Invocation& invocation) {
  const bool acts = invocation.calendar || invocation.clear || invocation.run;
  if (invocation.clear + invocation.run + invocation.calendar.has_value() > 1)
    return "a calendar expression, --clear and --run exclude one another";
  if (acts && !invocation.action) return "--clear and --run need a name and an action";
  if (invocation.action && !acts) return "an action needs a calendar expression, --clear or --run";
  if (acts && invocation.json) return "--json is only for listing schedules";
  return nullptr;
}

std::string operands(const Command& command) {
  switch (command.takes) {
    case Takes::nothing: return "";
    case Takes::name: return " name";
    case Takes::optional_name: return " [name]";
    case Takes::schedule: return " [name [action [calendar]]]";
  }
  return "";
}

// For `logs` this gives the program name followed by "logs [-h] [-n N] [--no-follow] name":
// options in table order, operands last.
std::string subcommand_usage(const Command& command) {
  std::string usage = std::string("usage: ") + PROGRAM + " " + command.name + " [-h]";
  for (const OptionText& option : OPTIONS)
    if (command.accepts & option.flag) usage += std::string(" ") + option.usage;
  return usage + operands(command);
}

std::string main_usage() {
  std::string names;
  for (const Command& command : COMMANDS) names += (names.empty() ? "" : ",") + std::string(command.name);
  return std::string("usage: ") + PROGRAM + " [-h] [--version] {" + names + "} ...";
}

// The command whose parser is `app`'s chosen subcommand, if any.
const Command* chosen_command(const CLI::App& app) {
  // Asks the parser rather than run's `chosen`, because a parse that throws can end before the
  // callback has set that pointer. At most one subcommand can be present, as run requires.
  for (const CLI::App* sub : app.get_subcommands()) {
    for (const Command& command : COMMANDS) {
      if (sub->get_name() == command.name) return &command;
    }
  }
  return nullptr;
}

// Help in the same style as the usage line of a usage error: the usage
// line, the description, then what can be given.
std::string help_text(const Command* command) {
  if (!command) {
    std::string text = main_usage() + "\n\n" + DESCRIPTION + "\n\nsubcommands:\n";
    for (const Command& row : COMMANDS) {
      std::string name = row.name;
      name.resize(10, ' ');
      text += "  " + name + " " + row.help + "\n";
    }
    return text + "\noptions:\n  " + HELP_OPTION + "\n  " + VERSION_OPTION + "\n";
  }
  std::string text = subcommand_usage(*command) + "\n\n" + command->help + "\n";
  if (command->takes != Takes::nothing) text += std::string("\npositional arguments:\n  name           ") + NAME_HELP + "\n";
  if (command->takes == Takes::schedule) {
    text += std::string("  action         ") + ACTION_HELP + "\n  calendar       " + CALENDAR_HELP + "\n";
  }
  text += std::string("\noptions:\n  ") + HELP_OPTION + "\n";
  for (const OptionText& option : OPTIONS)
    if (command->accepts & option.flag) text += std::string("  ") + option.help + "\n";
  return text;
}

int run(int argc, char** argv) {
  CLI::App app{DESCRIPTION, PROGRAM};
  app.require_subcommand(0, 1);
  bool show_version = false;
  app.add_flag("--version", show_version);
  Invocation invocation;
  std::string lines;
  const Command* chosen = nullptr;
  for (const Command& command : COMMANDS) {
    CLI::App* sub = app.add_subcommand(command.name, command.help);
    CLI::Option* name_option = nullptr;
    if (command.takes != Takes::nothing) {
      name_option = sub->add_option("name", invocation.name, NAME_HELP);
      if (command.takes == Takes::name) name_option->required();
    }
    if (command.takes == Takes::schedule) {
      sub->add_option("action", invocation.action, ACTION_HELP)->check(CLI::IsMember(SCHEDULE_ACTIONS));
      sub->add_option("calendar", invocation.calendar, CALENDAR_HELP);
    }
    CLI::Option* all = nullptr;
    if (command.accepts & ALL) {
      all = sub->add_flag("--all", invocation.all);
      if (name_option) all->excludes(name_option);
    }
    CLI::Option* json = nullptr;
    if (command.accepts & JSON) json = sub->add_flag("--json", invocation.json);
    if (command.accepts & PROMETHEUS) {
      // Only with --all, which already excludes a name; never with --json.
      CLI::Option* prometheus = sub->add_flag("--prometheus", invocation.prometheus)->needs(all);
      if (json) prometheus->excludes(json);
      sub->add_option("--output", invocation.output)->needs(prometheus);
    }
    if (command.accepts & LINES) sub->add_option("-n,--lines", lines)->type_name("N");
    if (command.accepts & NO_FOLLOW) sub->add_flag("--no-follow", invocation.no_follow);
    if (command.accepts & REGISTER) {
      Registration& options = invocation.registration;
      sub->add_option("--name", options.name);
      sub->add_option("--cfg", options.cfg);
      sub->add_option("--entry", options.entry);
      sub->add_option("--acserver", options.acserver);
      sub->add_flag("--systemd", options.systemd);
      sub->add_flag("--dry-run", options.dry_run);
    }
    if (command.accepts & YES) sub->add_flag("--yes", invocation.yes);
    if (command.accepts & TEST) {
      CLI::Option* test = sub->add_flag("--test", invocation.test);
      if (name_option) test->excludes(name_option);
    }
    if (command.accepts & CLEAR) sub->add_flag("--clear", invocation.clear);
    if (command.accepts & RUN) sub->add_flag("--run", invocation.run);
    sub->parse_complete_callback([&chosen, &command] { chosen = &command; });
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    write_text(help_text(chosen_command(app)));
    return 0;
  } catch (const CLI::ParseError& error) {
    const Command* command = chosen_command(app);
    std::cerr << (command ? subcommand_usage(*command) : main_usage()) << '\n'
              << PROGRAM << ": error: " << error.what() << std::endl;
    return 2;
  }
  if (show_version || !chosen) return version();
  if (chosen->accepts & REGISTER) {
    if (const std::optional<std::string> error = registration_error(invocation)) {
      std::cerr << subcommand_usage(*chosen) << '\n' << PROGRAM << ": error: " << *error << std::endl;
      return 2;
    }
  }
  // alert tells of one server, or tests the sinks: one of the two.
  if ((chosen->accepts & TEST) && !invocation.test && !invocation.name) {
    std::cerr << subcommand_usage(*chosen) << '\n' << PROGRAM << ": error: a name or --test is required" << std::endl;
    return 2;
  }
  if (chosen->takes == Takes::schedule) {
    if (const char* error = schedule_error(invocation)) {
      std::cerr << subcommand_usage(*chosen) << '\n' << PROGRAM << ": error: " << error << std::endl;
      return 2;
    }
  }
  if (chosen->accepts & LINES) {
    if (CLI::App* sub = app.get_subcommand(chosen->name); sub->count("-n") > 0) {
      long count = 0;
      if (const std::optional<std::string> error = lines_error(lines, count)) {
        std::cerr << subcommand_usage(*chosen) << '\n' << PROGRAM << ": error: " << *error << std::endl;
        return 2;
      }
      invocation.lines = count;
    }
  }
  return chosen->run(invocation);
}

}  // namespace

int main(int argc, char** argv) {
  use_block_output();
  int status = 1;
  try {
    // Inside the try block, so that an exception from it also ends in a diagnosis and status 1.
    set_signal_dispositions();
    status = run(argc, argv);
  } catch (const std::exception& failure) {
    // An exception from a command handler ends here. Returning at once skips the output check
    // below, so only the first failure is reported.
    diagnose(std::string("error: ") + failure.what());
    return 1;
  }
  // What was printed must have reached standard output: a listing cut short
  // by a full disk is not a success.
  if (const int error = output_error()) {
    // This overrides the command's own status: a handler that returned 0 still ends the program
    // with 1.
    diagnose(std::string("error: cannot write standard output: ") + std::strerror(error));
    return 1;
  }
  return status;
}
