#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "control/schedules.hpp"

// What the views and remove share of schedules (zarv schedule): their words
// and JSON, the scheduled run the timers start, and taking a removed
// name's schedules down.

// A schedule's timer as the views show it: `待機中` (active, starting at
// boot), `待機中 (ブート時は無効)`, `停止 (inactive)`, `失敗 (failed)`,
// `ユニットなし (not-found)` and so on; `不明` when systemd was not asked.
std::string timer_state_text(const Schedule& schedule);

// The next run in local time (`YYYY-MM-DD HH:MM:SS`); `-` when there is none
// (the timer is not active).
std::string next_run_text(const Schedule& schedule);

// The schedule as JSON: action, expression, timer, active, enabled, state,
// next_run (ISO 8601 in local time with its offset, `2027-01-05T05:00:00+09:00`)
// and next_run_seconds (since the epoch); null for what is unknown.
boost::json::object schedule_json(const Schedule& schedule);

// A moment in ISO 8601, in local time with its offset from UTC; nothing
// when it can't be told.
std::optional<std::string> iso8601_text(long long seconds);

// The run that zarv-ACTION@NAME.service makes when its timer fires
// (`zarv schedule --run -- NAME ACTION`), under the name's lock as the verbs
// take it: a restart restarts only a server that runs; a start starts
// without changing whether a systemd-managed server starts at boot; a stop
// stops. Lines saying what was done, or why nothing was, go to the journal.
// 0 when done or when there was nothing to do; 1 after a ❌ line.
int run_scheduled(const std::string& name, ScheduledAction action);

// For remove: when the name has a schedule, disables and stops its timers
// that are in use, then deletes their drop-ins and has systemd reload, with
// one 🛑 line; true when nothing of them is left, else false after one ❌
// line. Nothing for a name without a drop-in (systemd is not asked).
bool take_down_schedules(const std::string& name, std::string_view not_done);
