// zarv: registers dedicated racing-simulator server instances by name and
// starts, stops, inspects and follows them, through systemd or directly.

#include <cstring>
#include <exception>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "commands/commands.hpp"
#include "console.hpp"
#include "control/runner.hpp"
#include "program.hpp"

namespace {

// Whether a command takes the server's name.
enum class Takes { nothing, name, optional_name };

struct Command {
  const char* name;
  const char* help;
  Takes takes;
  int (*run)(const ServerName& name);
};

// Every command, in the order that help and usage list them. Each handler
// lives in src/commands/<name>.cpp.
const Command COMMANDS[] = {
    {"add", "register a server, or replace a registration, through a short dialogue", Takes::nothing, add_server},
    {"list", "list the registered servers and their settings", Takes::nothing, list_servers},
    {"status", "show the running servers of both modes, or one registered server's state", Takes::optional_name,
     status},
    {"start", "start a registered server", Takes::name, start_server},
    {"stop", "stop a registered server", Takes::name, stop_server},
    {"logs", "follow a registered server's log until Ctrl+C", Takes::name, logs_server},
    {"remove", "stop a registered server and remove its registration", Takes::name, remove_server},
    {"restart", "restart a registered server", Takes::name, restart_server},
    {"check", "look for problems that would keep one registered server, or all, from running", Takes::optional_name,
     check_servers},
};

int version() {
  say("=================");
  say("ZARV");
  say("ZarvKeeper");
  say(std::string("Version:") + VERSION);
  say("=================");
  return 0;
}

std::string operands(const Command& command) {
  switch (command.takes) {
    case Takes::nothing: return "";
    case Takes::name: return " name";
    case Takes::optional_name: return " [name]";
  }
  return "";
}

// The usage line of the parser that failed: the subcommand's, once one was
// recognised, else the main one with every command of the table.
std::string usage_line(const CLI::App& app) {
  const std::string usage = std::string("usage: ") + PROGRAM;
  for (const CLI::App* sub : app.get_subcommands()) {
    for (const Command& command : COMMANDS) {
      if (sub->get_name() == command.name) return usage + " " + command.name + " [-h]" + operands(command);
    }
  }
  std::string names;
  for (const Command& command : COMMANDS) names += (names.empty() ? "" : ",") + std::string(command.name);
  return usage + " [-h] {" + names + "} ...";
}

int run(int argc, char** argv) {
  CLI::App app{DESCRIPTION, PROGRAM};
  app.require_subcommand(0, 1);
  ServerName name;
  const Command* chosen = nullptr;
  for (const Command& command : COMMANDS) {
    CLI::App* sub = app.add_subcommand(command.name, command.help);
    if (command.takes != Takes::nothing) {
      CLI::Option* option = sub->add_option("name", name, "the server's registered name");
      if (command.takes == Takes::name) option->required();
    }
    sub->parse_complete_callback([&chosen, &command] { chosen = &command; });
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    write_text(app.help());
    return 0;
  } catch (const CLI::ParseError& error) {
    std::cerr << usage_line(app) << '\n' << PROGRAM << ": error: " << error.what() << std::endl;
    return 2;
  }
  return chosen ? chosen->run(name) : version();
}

}  // namespace

int main(int argc, char** argv) {
  set_signal_dispositions();
  use_block_output();
  int status = 1;
  try {
    status = run(argc, argv);
  } catch (const std::exception& failure) {
    diagnose(std::string("error: ") + failure.what());
    return 1;
  }
  // What was printed must have reached standard output: a listing cut short
  // by a full disk is not a success.
  if (const int error = output_error()) {
    diagnose(std::string("error: cannot write standard output: ") + std::strerror(error));
    return 1;
  }
  return status;
}
