#pragma once
#include <chrono>
#include <string>
#include <utility>
#include <vector>

// Where an alert goes: the journal, a mail through the host's sendmail, a
// webhook. Each is tried on its own and bounded in time; each says whether
// it went and, when not, why in one short line that holds no secret (never
// a webhook's URL). Nothing here prints.

struct SinkOutcome {
  bool sent = false;
  std::string reason;  // why not, short, in Japanese
};

// How long one mail or one webhook may take, a 429's wait included.
inline constexpr std::chrono::seconds SINK_BOUND{10};

// Hands `message` (headers, an empty line, the body; lines ending in \n)
// to `/usr/sbin/sendmail -t -oi` on its standard input: the recipients come
// from its headers, never from an argument vector.
SinkOutcome send_mail(const std::string& message, std::chrono::milliseconds bound = SINK_BOUND);

// POSTs `json` (Content-Type: application/json) to `url` with libcurl,
// loaded when first needed (Debian's libcurl4): the URL stays in this
// process's memory. Answers 2xx count as sent. A 429 is tried once more
// after its retry_after (the JSON member, as Discord sends it, else the
// Retry-After header; one second when neither says), when that wait fits in
// what is left of `bound`; no redirect is followed.
SinkOutcome post_webhook(const std::string& url, const std::string& json, std::chrono::milliseconds bound = SINK_BOUND);

// Writes one entry to the journal with libsystemd's sd_journal_sendv
// (Debian's libsystemd0, loaded when first needed): FIELD and value pairs,
// values of any bytes.
using JournalFields = std::vector<std::pair<std::string, std::string>>;
SinkOutcome write_journal(const JournalFields& fields);

// The seconds a 429's answer asks to wait: its JSON body's retry_after
// (seconds, a number), else the Retry-After header's (whole seconds); -1
// when neither says.
double retry_after_seconds(const std::string& body, const std::string& retry_after_header);
