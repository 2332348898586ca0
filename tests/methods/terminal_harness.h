// A "terminal.open" stream run the way the session runs one (on a task,
// with an inbound queue and a close frame from its result), whose outbound
// frames are recorded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "methods/recording_sink.h"
#include "protocol/envelope.h"
#include "rpc/agent_stream.h"
#include "rpc/rpc.h"

namespace halvo::methods::testing {

using namespace std::chrono_literals;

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
        result_ = stream_->Failure() ? stream_->Failure() : result;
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
    ASSERT_TRUE(stream_->in.TryPush(env));
  }
  void Ctrl(std::string payload) {
    protocol::Envelope env;
    env.type = protocol::kTypeStream;
    env.op = protocol::kOpCtrl;
    env.payload = json::RawJson{std::move(payload)};
    ASSERT_TRUE(stream_->in.TryPush(env));
  }
  void Resize(int cols, int rows) {
    Ctrl("{\"resize\":{\"cols\":" + std::to_string(cols) + ",\"rows\":" + std::to_string(rows) + "}}");
  }

  std::string WaitOutput(const std::string& text, Duration timeout = 10s) { return sink_->WaitOutput(text, timeout); }
  std::string Output() { return sink_->Output(); }
  RecordingSink& Sink() { return *sink_; }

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
  // Inbound frames the handler has not taken yet.
  std::size_t Pending() const { return stream_->in.Size(); }

  // The control plane closes the stream, without waiting for the handler.
  void Cancel() { cancel_(); }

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

}  // namespace halvo::methods::testing
