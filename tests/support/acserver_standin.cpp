// A stand-in for the dedicated server executable in tests: takes -c and -e,
// prints its arguments and then a line every second, and runs until SIGTERM
// (or SIGINT), when it exits with status 0.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void request_stop(int) { stop_requested = 1; }

}  // namespace

int main(int argc, char** argv) {
  const char* cfg = nullptr;
  const char* entry = nullptr;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "-c") == 0) cfg = argv[++i];
    else if (std::strcmp(argv[i], "-e") == 0) entry = argv[++i];
  }
  if (!cfg || !entry) {
    std::fprintf(stderr, "usage: %s -c server_cfg.ini -e entry_list.ini\n", argv[0]);
    return 2;
  }
  std::signal(SIGTERM, request_stop);
  std::signal(SIGINT, request_stop);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("standin started: -c %s -e %s\n", cfg, entry);
  for (unsigned tick = 1; !stop_requested; ++tick) {
    sleep(1);
    if (!stop_requested) std::printf("standin tick %u\n", tick);
  }
  std::printf("standin stopping\n");
  return 0;
}
