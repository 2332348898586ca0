// What the end-to-end tests share: the real halvo-agent run against the
// test control plane, with its JSON log read back record by record, and
// temporary directories and certificates.
//
// Not thread-safe: one test thread owns each object.
#pragma once

#include <boost/json.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/duration.h"
#include "core/error.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/read_file.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace halvo::e2e {

inline constexpr std::string_view kToken = "test-token";

using testsupport::ReadFile;
using testsupport::TempDir;

using LogRecord = boost::json::object;

// The string or integer at key, or empty / nullopt.
std::string Str(const LogRecord& rec, std::string_view key);
std::optional<std::int64_t> Int(const LogRecord& rec, std::string_view key);

class AgentProcess {
 public:
  // Starts halvo-agent with exactly this environment: the server URL, the
  // token kToken, a data directory inside `dir`, the JSON log format, and
  // `extra` ("NAME=value", overriding the defaults of the same name).
  static Result<AgentProcess> Start(const std::filesystem::path& dir, const std::string& server_url,
                                    const std::vector<std::string>& extra = {});

  // The first record not yet returned by WaitLog whose "msg" is msg and for
  // which pred (if any) holds, reading the agent's output until timeout.
  // Records passed over stay available to later calls.
  Result<LogRecord> WaitLog(std::string_view msg, Duration timeout,
                            const std::function<bool(const LogRecord&)>& pred = nullptr);
  // Every record read so far, as text, for failure messages.
  std::string Dump() const;

  // Sends sig and waits for the exit; the rest of the output is read into
  // the records.
  Result<testsupport::ExitStatus> Stop(int sig, Duration timeout);
  testsupport::ChildProcess& Process() { return child_; }

 private:
  explicit AgentProcess(testsupport::ChildProcess child) : child_(std::move(child)) {}
  void Add(const std::string& line);

  testsupport::ChildProcess child_;
  std::vector<LogRecord> records_;
  std::vector<bool> taken_;
};

using testsupport::CertFiles;
using testsupport::Eventually;
using testsupport::MakeSelfSignedCert;

}  // namespace halvo::e2e
