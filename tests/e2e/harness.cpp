/*
 * Runs the agent executable as a child process and turns each line it prints into a JSON record
 * that tests can search. Start builds the environment and spawns the child. WaitLog reads output
 * only when the records already held have no match, and Stop collects what was still unread at the
 * exit, so records can be searched after the process has ended. Both feed Add, which keeps
 * records_ and taken_ the same length, index for index.
 */
#include "e2e/harness.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/quote.h"
#include "support/agent_executable.h"

namespace halvo::e2e {

namespace fs = std::filesystem;
using testsupport::ChildProcess;

std::string Str(const LogRecord& rec, std::string_view key) {
  auto it = rec.find(key);
  if (it == rec.end() || !it->value().is_string()) return "";
  return std::string(it->value().as_string());
}

std::optional<std::int64_t> Int(const LogRecord& rec, std::string_view key) {
  auto it = rec.find(key);
  if (it == rec.end()) return std::nullopt;
  if (it->value().is_int64()) return it->value().as_int64();
  if (it->value().is_uint64()) return static_cast<std::int64_t>(it->value().as_uint64());
  return std::nullopt;
}

Result<AgentProcess> AgentProcess::Start(const fs::path& dir, const std::string& server_url,
                                         const std::vector<std::string>& extra) {
  const std::string exe = testsupport::AgentExecutable();
  if (!fs::exists(exe)) return Fail(Error(fmt::format("{} is missing: build the halvo-agent target", exe)));
  const fs::path data = dir / "agent-data";
  fs::create_directories(data);
  std::map<std::string, std::string> env{
      {"HALVO_AGENT_SERVER_URL", server_url},
      {"HALVO_AGENT_TOKEN", std::string(kToken)},
      {"HALVO_AGENT_DATA_DIR", data.string()},
      {"HALVO_AGENT_LOG_FORMAT", "json"},
  };
  for (const auto& e : extra) {
    // Only the first '=' splits, so "A=b=c" sets A to "b=c"; an entry without '=' sets that name
    // to an empty value.
    const auto eq = e.find('=');
    env[e.substr(0, eq)] = eq == std::string::npos ? "" : e.substr(eq + 1);
  }
  std::vector<std::string> list;
  for (const auto& [k, v] : env) list.push_back(k + "=" + v);
  auto child = ChildProcess::Start(exe, {}, list);
  if (!child) return Fail(child.error());
  return AgentProcess(std::move(*child));
}

void AgentProcess::Add(const std::string& line) {
  boost::system::error_code ec;
  auto v = boost::json::parse(line, ec);
  if (ec || !v.is_object()) {
    records_.push_back(LogRecord{{"msg", "(not json)"}, {"line", line}});
  } else {
    records_.push_back(std::move(v.as_object()));
  }
  taken_.push_back(false);
}

Result<LogRecord> AgentProcess::WaitLog(std::string_view msg, Duration timeout,
                                        const std::function<bool(const LogRecord&)>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // i is not reset after a read, so one call tests each record once, while a new call starts again
  // from the oldest.
  std::size_t i = 0;
  for (;;) {
    for (; i < records_.size(); ++i) {
      if (!taken_[i] && Str(records_[i], "msg") == msg && (!pred || pred(records_[i]))) {
        taken_[i] = true;
        return records_[i];
      }
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    // Checked after the scan: a timeout of zero still searches the records already held, but reads
    // nothing new.
    if (left <= Duration(0)) break;
    auto line = child_.ReadLine(left);
    if (!line) break;
    Add(*line);
  }
  return Fail(
      Error(fmt::format("no log record {} within {}; log so far:\n{}", Quote(msg), FormatDuration(timeout), Dump())));
}

std::string AgentProcess::Dump() const {
  std::string out;
  for (const auto& r : records_) out += boost::json::serialize(r) + "\n";
  return out;
}

Result<testsupport::ExitStatus> AgentProcess::Stop(int sig, Duration timeout) {
  if (auto r = child_.Signal(sig); !r) return Fail(r.error());
  auto res = child_.Wait(timeout);
  if (!res) return Fail(res.error());
  // For "a\nb\n" this adds "a" from 0 and "b" from 2, then finds no newline from 4 and ends.
  std::size_t start = 0;
  for (std::size_t nl; (nl = res->out.find('\n', start)) != std::string::npos; start = nl + 1) {
    Add(res->out.substr(start, nl - start));
  }
  return res->status;
}

}  // namespace halvo::e2e
