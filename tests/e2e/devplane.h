// halvo-devplane as a person runs it: the real executable on loopback ports
// chosen by the system, and the real agent dialling it.
#pragma once

#include <string>
#include <string_view>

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

// An answer of the devplane's HTTP API.
struct HttpReply {
  int status = 0;
  std::string headers;
  std::string body;  // de-chunked
};

// A connected socket to the API at "127.0.0.1:PORT", or -1.
int DialApi(const std::string& api);
// Writes all of data; false when the connection failed.
bool SendAll(int fd, std::string_view data);
// Sends one request, head and body exactly as given, and reads the answer
// up to the end of the connection (the devplane closes it after each
// answer). A failure to connect is a test failure.
HttpReply ApiRequest(const std::string& api, const std::string& head, std::string_view body = {});

}  // namespace halvo::e2e
