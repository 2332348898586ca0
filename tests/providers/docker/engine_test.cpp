// Exec against the host's real Docker Engine, in process: the parts the
// control plane cannot reach (input, a terminal exec) and the byte-exact
// split of the two outputs.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/eof.h"
#include "providers/docker/provider.h"
#include "runtime/errors.h"
#include "support/matchers.h"
#include "support/parked_log.h"

namespace halvo::docker {
namespace {

using namespace std::chrono_literals;

class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    if (pos_ == data_.size()) return Fail(kErrEof);
    const std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

class StringSink : public ByteSink {
 public:
  Result<std::size_t> Write(std::string_view d) override {
    data += d;
    return d.size();
  }
  std::string data;
};

class EngineExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    auto v = client_->Ping(ctx);
    ASSERT_TRUE(v) << "no Docker Engine answers on /var/run/docker.sock (" << v.error().Message()
                   << "): install docker.io and busybox-static (scripts/setup) and run scripts/docker-up";
    runtime::Spec spec;
    spec.type = kType;
    spec.name = fmt::format("halvo-unit-{}-exec", ::getpid());
    spec.labels = {{"halvo.test", spec.name}};
    spec.config = *json::Compact(
        R"({"image":"halvo-test/busybox:latest","cmd":["/bin/sh","-c","while true; do sleep 1; done"]})");
    auto rt = provider_->Create(ctx, spec);
    ASSERT_THAT(rt, IsOk()) << "is the image halvo-test/busybox:latest there? run scripts/docker-up";
    rt_ = *rt;
    ASSERT_THAT(rt_->Start(ctx), IsOk());
  }
  void TearDown() override {
    if (rt_) (void)provider_->Remove(Context::Background(), rt_->ID(), {.force = true});
  }

  std::shared_ptr<Client> client_ = std::make_shared<Client>();
  std::shared_ptr<Provider> provider_ = NewProvider(client_);
  std::shared_ptr<runtime::Runtime> rt_;
};

TEST_F(EngineExecTest, OutputsInputAndExitCodes) {
  struct Case {
    const char* name;
    bool tty;
    const char* input;  // null: no input attached
    const char* script;
    const char* out;
    const char* err;
    std::int64_t code;
  } cases[] = {
      {"split outputs", false, nullptr, "printf out; printf err >&2; exit 3", "out", "err", 3},
      {"input reaches its end", false, "one\ntwo\n", "cat; echo end", "one\ntwo\nend\n", "", 0},
      {"large output", false, nullptr, "head -c 300000 /dev/zero | tr '\\0' x", nullptr, "", 0},
      {"terminal merges outputs", true, nullptr, "echo out; echo err >&2", "out\r\nerr\r\n", "", 0},
  };
  auto exec = runtime::As<runtime::Execer>(rt_);
  ASSERT_TRUE(exec);
  for (const auto& c : cases) {
    auto out = std::make_shared<StringSink>();
    auto err = std::make_shared<StringSink>();
    runtime::ExecSpec spec;
    spec.cmd = {"/bin/sh", "-c", c.script};
    spec.tty = c.tty;
    if (c.input) spec.stdin_source = std::make_shared<StringSource>(c.input);
    spec.stdout_sink = out;
    spec.stderr_sink = err;
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
    auto r = exec->Exec(ctx, spec);
    ASSERT_THAT(r, IsOk()) << c.name;
    EXPECT_EQ(r->exit_code, c.code) << c.name;
    if (c.out) {
      EXPECT_EQ(out->data, c.out) << c.name;
    } else {
      EXPECT_EQ(out->data, std::string(300000, 'x')) << c.name;
    }
    EXPECT_EQ(err->data, c.err) << c.name;
  }
  runtime::ExecSpec empty;
  EXPECT_THAT(exec->Exec(Context::Background(), empty), IsError("runtime: invalid spec: cmd is required"));
}

TEST_F(EngineExecTest, ConsoleOfAContainerWithoutInputIsRefused) {
  // A container made outside the agent, without an open input stream.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  const std::string name = fmt::format("halvo-unit-{}-nostdin", ::getpid());
  auto id = client_->CreateContainer(
      ctx, name,
      fmt::format(R"({{"Image":"halvo-test/busybox:latest","Cmd":["sleep","30"],"Labels":{{"halvo.test":"{}"}}}})",
                  name));
  ASSERT_THAT(id, IsOk());
  auto rt = provider_->Get(ctx, runtime::ID(name));
  ASSERT_THAT(rt, IsOk());
  auto console = runtime::As<runtime::ConsoleProvider>(*rt)->Console(ctx);
  EXPECT_THAT(console, ErrorIs(runtime::kErrNotSupported));
  EXPECT_THAT(console, IsError("runtime: operation not supported: this container was created without an input stream; "
                               "recreate it with stdin enabled to use the console"));
  (void)client_->RemoveContainer(ctx, *id, true, false);
}

// Input for a process that never reads it: once the Engine and the
// container stop taking bytes, a write waits, and only until the writer's
// context ends. Container consoles write under the context they were
// opened with, exec terminals under the one each write passes.
TEST_F(EngineExecTest, InputWritesEndWithTheWritersContext) {
  struct Case {
    const char* name;
    // Opens the stream, hands on_open a way to close it, writes data under ctx.
    std::function<Result<void>(const Context&, const std::string&, const std::function<void(std::function<void()>)>&)>
        write;
  };
  const std::vector<Case> cases = {
      {"container console",
       [&](const Context& ctx, const std::string& data,
           const std::function<void(std::function<void()>)>& on_open) -> Result<void> {
         // The container's main process is a sleep loop: nobody reads.
         auto console = runtime::As<runtime::ConsoleProvider>(rt_)->Console(ctx);
         if (!console) return Fail(console.error());
         std::shared_ptr<runtime::Console> c(std::move(*console));
         on_open([c] { (void)c->Close(); });
         auto r = c->Write(data);
         (void)c->Close();
         if (!r) return Fail(r.error());
         return Ok();
       }},
      {"exec terminal",
       [&](const Context& ctx, const std::string& data,
           const std::function<void(std::function<void()>)>& on_open) -> Result<void> {
         runtime::TerminalSpec spec;
         // Raw: a terminal in line mode drops what does not fit a line
         // instead of making the writer wait.
         spec.cmd = {"/bin/sh", "-c", "stty raw -echo; exec sleep 1000"};
         auto term = runtime::As<runtime::TerminalProvider>(rt_)->Terminal(Context::Background(), spec);
         if (!term) return Fail(term.error());
         std::shared_ptr<runtime::Terminal> t(std::move(*term));
         on_open([t] { (void)t->Close(); });
         auto r = t->Write(ctx, data);
         (void)t->Close();
         return r;
       }},
  };
  for (const auto& c : cases) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::mutex mu;
    std::function<void()> close;
    std::promise<Result<void>> result;
    std::thread writer([&, ctx = ctx] {
      result.set_value(c.write(ctx, std::string(16 << 20, 'x'), [&](std::function<void()> f) {
        std::lock_guard lock(mu);
        close = std::move(f);
      }));
    });
    auto done = result.get_future();
    // Long enough for the input to fill every buffer on its way.
    EXPECT_EQ(done.wait_for(2s), std::future_status::timeout) << c.name << ": the write did not wait";
    cancel();
    const bool ended = done.wait_for(5s) == std::future_status::ready;
    if (!ended) {
      // Let a stuck writer go, so that a failure does not hang the suite.
      std::lock_guard lock(mu);
      if (close) close();
    }
    writer.join();
    EXPECT_TRUE(ended) << c.name << ": the write outlived its context";
    if (ended) {
      EXPECT_THAT(done.get(), ErrorIs(kErrCanceled)) << c.name;
    }
  }
}

// A followed container log parked between lines: it holds no thread while
// the container is quiet, is woken by the Engine's connection, and delivers
// every line (both outputs, with their times) and then the end of the log.
TEST_F(EngineExecTest, AParkedLogFollowDeliversEveryLineAndTheEnd) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
  runtime::Spec spec;
  spec.type = kType;
  spec.name = fmt::format("halvo-unit-{}-logs", ::getpid());
  spec.labels = {{"halvo.test", spec.name}};
  spec.config = *json::Compact(R"({"image":"halvo-test/busybox:latest","cmd":["/bin/sh","-c",)"
                               R"("echo one; echo two >&2; until [ -f /tmp/go ]; do sleep 0.05; done; )"
                               R"(i=0; while [ $i -lt 300 ]; do i=$((i+1)); echo line $i; done; echo last >&2"]})");
  auto rt = provider_->Create(ctx, spec);
  ASSERT_THAT(rt, IsOk());
  struct Remover {
    Provider& p;
    runtime::ID id;
    ~Remover() { (void)p.Remove(Context::Background(), id, {.force = true}); }
  } remover{*provider_, (*rt)->ID()};
  ASSERT_THAT((*rt)->Start(ctx), IsOk());

  auto logs = runtime::As<runtime::LogStreamer>(*rt)->Logs(ctx, {.follow = true, .timestamps = true});
  ASSERT_THAT(logs, IsOk());
  ASSERT_TRUE((*logs)->CanPark());
  testsupport::ParkedLogReader reader(**logs);
  ASSERT_TRUE(reader.ReadUntil([](const auto& lines) { return lines.size() >= 2; }, 30s));
  EXPECT_EQ(reader.Step(), "parked") << "the container prints nothing until go";

  runtime::ExecSpec go;
  go.cmd = {"touch", "/tmp/go"};
  ASSERT_THAT(runtime::As<runtime::Execer>(*rt)->Exec(ctx, go), IsOk());
  ASSERT_TRUE(reader.WaitForWake(30s));
  ASSERT_TRUE(reader.ReadToEnd(30s));
  EXPECT_EQ(reader.End()->Message(), kErrEof.Message());

  std::vector<std::string> out, err;
  for (const auto& line : reader.Lines()) (line.starts_with("stderr:") ? err : out).push_back(line);
  EXPECT_EQ(err, (std::vector<std::string>{"stderr:two", "stderr:last"}));
  ASSERT_EQ(out.size(), 301u);
  EXPECT_EQ(out[0], "stdout:one");
  for (int i = 1; i <= 300; ++i) EXPECT_EQ(out[i], fmt::format("stdout:line {}", i));
  for (const auto& e : reader.Entries()) EXPECT_FALSE(e.timestamp.IsZero()) << e.line.data;
  EXPECT_THAT((*logs)->Close(), IsOk());
}

}  // namespace
}  // namespace halvo::docker
