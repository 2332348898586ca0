// What the terminal tests share: a stream handler run the way the session
// runs one (on a task, with an inbound queue and a close frame from its
// result), whose outbound frames are recorded, and a real shell chosen for
// predictable output.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "protocol/envelope.h"
#include "rpc/agent_stream.h"
#include "rpc/rpc.h"

namespace halvo::terminal::testing {

using namespace std::chrono_literals;

// Frames the handler sends, kept in order.
class RecordingSink : public rpc::FrameSink {
 public:
  Result<void> Enqueue(const Context& ctx, protocol::Envelope env) override {
    if (auto err = ctx.Err()) return Fail(*err);
    {
      std::lock_guard lock(mu_);
      frames_.push_back(std::move(env));
    }
    cv_.notify_all();
    return Ok();
  }

  // All data bytes received so far.
  std::string Output() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& f : frames_) {
      if (f.op == protocol::kOpData) out += f.data.data;
    }
    return out;
  }

  std::vector<protocol::Envelope> Frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }

  // Waits until the output contains text; returns the output.
  std::string WaitOutput(const std::string& text, Duration timeout = 10s) {
    std::unique_lock lock(mu_);
    std::string out;
    cv_.wait_for(lock, timeout, [&] {
      out.clear();
      for (const auto& f : frames_) {
        if (f.op == protocol::kOpData) out += f.data.data;
      }
      return out.find(text) != std::string::npos;
    });
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<protocol::Envelope> frames_;
};

// One "terminal.open" stream: the handler runs on a thread of its own until
// the stream ends.
class OpenStream {
 public:
  OpenStream(const rpc::StreamHandlerFunc& handler, std::string params) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    stream_ = std::make_unique<rpc::AgentStream>("s1", sink_, ctx, cancel);
    thread_ = std::thread([this, handler, ctx = ctx, params = std::move(params)] {
      auto result = handler(ctx, json::RawJson{params}, *stream_);
      cancel_();
      {
        std::lock_guard lock(mu_);
        result_ = stream_->failure() ? stream_->failure() : result;
        done_ = true;
      }
      cv_.notify_all();
    });
  }
  ~OpenStream() { Close(); }

  void Type(std::string keys) {
    protocol::Envelope env;
    env.type = protocol::kTypeStream;
    env.op = protocol::kOpData;
    env.data.data = std::move(keys);
    ASSERT_TRUE(stream_->In.TryPush(env));
  }
  void Ctrl(std::string payload) {
    protocol::Envelope env;
    env.type = protocol::kTypeStream;
    env.op = protocol::kOpCtrl;
    env.payload = json::RawJson{std::move(payload)};
    ASSERT_TRUE(stream_->In.TryPush(env));
  }
  void Resize(int cols, int rows) {
    Ctrl("{\"resize\":{\"cols\":" + std::to_string(cols) + ",\"rows\":" + std::to_string(rows) + "}}");
  }

  std::string WaitOutput(const std::string& text, Duration timeout = 10s) { return sink_->WaitOutput(text, timeout); }
  std::string Output() { return sink_->Output(); }
  RecordingSink& sink() { return *sink_; }

  // Waits for the handler to return; the close frame's error, if any.
  // Fails the test when it does not return within timeout.
  std::optional<protocol::Error> WaitEnd(Duration timeout = 10s) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, timeout, [&] { return done_; })) << "the stream did not end";
    return result_;
  }
  bool Ended() {
    std::lock_guard lock(mu_);
    return done_;
  }

  // The control plane closes the stream; waits for the handler.
  void Close() {
    if (!thread_.joinable()) return;
    cancel_();
    thread_.join();
  }

 private:
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  CancelFunc cancel_;
  std::unique_ptr<rpc::AgentStream> stream_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::optional<protocol::Error> result_;
  std::thread thread_;
};

// Host shells in these tests are /bin/sh with nothing from the developer's
// own profile: a prompt of "$ " only, and no history.
inline void UsePlainShell() {
  ASSERT_EQ(access("/bin/sh", X_OK), 0) << "the tests need /bin/sh (Debian package dash)";
  setenv("HALVO_AGENT_SHELL", "/bin/sh", 1);
  setenv("ENV", "", 1);
  setenv("PS1", "$ ", 1);
}

// Whether process pid still exists in any state, a zombie included.
inline bool ProcessExists(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

// Polls cond every 10 ms until it holds or timeout passes.
inline bool Eventually(const std::function<bool()>& cond, Duration timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The number after "marker" in text ("pid=1234" -> 1234), or -1.
inline pid_t NumberAfter(const std::string& text, const std::string& marker) {
  const auto at = text.find(marker);
  if (at == std::string::npos) return -1;
  return static_cast<pid_t>(std::atol(text.c_str() + at + marker.size()));
}

}  // namespace halvo::terminal::testing
