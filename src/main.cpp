// halvo-agent: takes no arguments; configured through HALVO_AGENT_*
// environment variables. Exits 0 after SIGINT or SIGTERM, 1 with one line
// on standard error when it cannot start. With HALVO_AGENT_SELF_TEST=1 it
// only answers an update's self-test (app/self_test.h).
#include <cstdio>

#include <fmt/format.h>

#include "app/run.h"
#include "app/self_test.h"

int main() {
  if (halvo::app::SelfTestRequested()) return halvo::app::AnswerSelfTest();
  if (auto r = halvo::app::Run(); !r) {
    fmt::print(stderr, "halvo-agent: {}\n", r.error().Message());
    return 1;
  }
  return 0;
}
