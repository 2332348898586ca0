// halvo-devplane as a person runs it: the real executable on loopback ports
// chosen by the system, and the real agent dialling it.
#pragma once

#include <string>

#include "core/error.h"
#include "e2e/harness.h"
#include "support/child_process.h"

namespace halvo::e2e {

struct Devplane {
  std::string executable;  // its path, to run its other commands
  testsupport::ChildProcess process;
  std::string agents_url;  // ws://127.0.0.1:PORT, for the agent
  std::string api;         // 127.0.0.1:PORT, the HTTP interface

  // Starts build/tools/halvo-devplane (HALVO_BUILD_DIR) with the token
  // kToken and waits until it has told both addresses.
  static Result<Devplane> Start();
};

}  // namespace halvo::e2e
