#pragma once
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "commands/server.hpp"

// What the verbs refuse for a server before they change anything, told
// ahead: for a program that would rather not act at all than act halfway
// (add --json, check --json; the Ansible module asks them in check mode, and
// before it registers a server that it would then start).
//
// Each refusal is the verb and the line it prints as it refuses: a ❌ line,
// or the diagnostic of a failure (`zarv: error: …`). Only what can be known
// without running anything: a name systemd can't take, or a host where
// systemd does not run, for a systemd-managed server (start, restart,
// enable, disable), a direct server's boot start (enable, disable), and, run
// as root, a direct server's executable that root does not run (the
// identity refused) or can't find (start, restart). Not whatever happens
// once it runs: a server that ends at once, a port taken, systemctl failing.
struct Refusal {
  std::string verb;
  std::string line;
};

std::vector<Refusal> refusals(const Server& server);

// The refusals as a JSON object, verb: line.
boost::json::object refusals_json(const Server& server);
