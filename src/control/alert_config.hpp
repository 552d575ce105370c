#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

// The alerts' configuration, ALERTS_FILE: one `KEY = VALUE` a line, blank
// lines and lines that begin with # ignored, where KEY is
//   mail     an address for the To: header of a mail through sendmail, or
//   webhook  an http:// or https:// URL that gets an HTTP POST of JSON.
// Each line is one sink; several of a kind are several sinks. The file
// holds secrets (a webhook's URL is its password), so it is believed only
// when it is a regular file of root's that nobody else may read or write.
// Nothing here prints; no value (a URL) is ever part of a reason.

struct AlertSink {
  enum class Kind { mail, webhook };
  Kind kind;
  std::string target;  // the address, or the URL
  int line = 0;
};

struct AlertConfig {
  enum class Outcome {
    loaded,      // `sinks` (maybe none)
    missing,     // no file: alerts are not set up
    unreadable,  // `error` is why it can't be opened or read (or it is too large: EFBIG)
    not_regular, // a directory, FIFO, device, link: not read
    exposed,     // not root's, or readable or writable by others: `owner`, `mode`
    invalid,     // `line` is not a setting this file takes: `reason`
  };
  Outcome outcome = Outcome::missing;
  std::vector<AlertSink> sinks;
  int error = 0;
  uid_t owner = 0;
  mode_t mode = 0;
  int line = 0;
  std::string reason;  // short, in Japanese; never the line's value
};

// Reads and judges the configuration at `path`.
AlertConfig read_alert_config(const std::string& path);

// The sink's name for a message: `mail (ADDRESS)`, or `webhook (HOST)` with
// only the URL's scheme and host, which hold no secret.
std::string sink_name(const AlertSink& sink);
