// halvo-agent: takes no arguments; configured through HALVO_AGENT_*
// environment variables. Exits 0 after SIGINT or SIGTERM, 1 with one line
// on standard error when it cannot start.
#include <cstdio>

#include <fmt/format.h>

#include "app/run.h"

int main() {
  if (auto r = halvo::app::Run(); !r) {
    fmt::print(stderr, "halvo-agent: {}\n", r.error().Message());
    return 1;
  }
  return 0;
}
