// zarv: registers dedicated racing-simulator server instances by name and
// starts, stops, inspects and follows them, through systemd or directly.

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "commands.hpp"
#include "console.hpp"
#include "failure.hpp"

namespace {

constexpr const char* PROGRAM = "zarv";
constexpr const char* DESCRIPTION = "Karvelo";
constexpr const char* VERSION = "0.0.1";

struct Command {
  const char* name;
  const char* help;
  bool takes_name;
  int (*run)(const std::string& name);
};

// In the order that help and usage list them.
const Command COMMANDS[] = {
    {"add", "register a server, or replace a registration, through a short dialogue", false,
     [](const std::string&) { return add_server(); }},
    {"list", "list the registered servers and their settings", false,
     [](const std::string&) { return list_servers(); }},
    {"status", "show the running servers of both modes", false, [](const std::string&) { return status(); }},
    {"start", "start a registered server", true, start_server},
    {"stop", "stop a registered server", true, stop_server},
    {"logs", "follow a registered server's log until Ctrl+C", true, logs_server},
};

// The usage line of the parser that failed: the subcommand's, once one was
// recognised, else the main one.
std::string usage_line(const CLI::App& app) {
  std::string usage = std::string("usage: ") + PROGRAM;
  for (const CLI::App* sub : app.get_subcommands()) {
    for (const Command& command : COMMANDS) {
      if (sub->get_name() != command.name) continue;
      return usage + " " + command.name + " [-h]" + (command.takes_name ? " name" : "");
    }
  }
  return usage + " [-h] {add,list,status,start,stop,logs} ...";
}

}  // namespace

int version() {
  say("=================");
  say("ZARV");
  say("ZarvKeeper");
  say(std::string("Version:") + VERSION);
  say("=================");
  return 0;
}

namespace {

int run(int argc, char** argv) {
  CLI::App app{DESCRIPTION, PROGRAM};
  app.require_subcommand(0, 1);
  std::string name;
  const Command* chosen = nullptr;
  for (const Command& command : COMMANDS) {
    CLI::App* sub = app.add_subcommand(command.name, command.help);
    if (command.takes_name) sub->add_option("name", name, "the server's registered name")->required();
    sub->parse_complete_callback([&chosen, &command] { chosen = &command; });
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help() << std::flush;
    return 0;
  } catch (const CLI::ParseError& error) {
    std::cerr << usage_line(app) << '\n' << PROGRAM << ": error: " << error.what() << std::endl;
    return 2;
  }
  return chosen ? chosen->run(name) : version();
}

}  // namespace

int main(int argc, char** argv) {
  use_block_output();
  try {
    const int status = run(argc, argv);
    flush_output();
    return status;
  } catch (const std::exception& failure) {
    flush_output();
    std::fprintf(stderr, "%s: error: %s\n", PROGRAM, failure.what());
    return 1;
  }
}
