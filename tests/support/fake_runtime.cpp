/*
 * In-memory runtimes, log streams and a provider that write each operation down as text and answer
 * with what the test configured. Runtime operations go through Record, which logs first and then
 * applies the configured failure, so failed calls show up in the log as well. A mutex guards
 * remembered arguments and the provider's collections, but the configured fields are read without
 * it and have to be set before other threads call in. The provider keeps runtimes for Get and
 * descriptors for List, and Remove takes an entry out of both.
 */
#include "support/fake_runtime.h"

#include <algorithm>
#include <chrono>

#include "core/eof.h"
#include "core/quote.h"
#include "runtime/errors.h"

namespace halvo::fakes {

void CallLog::Add(std::string call) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
}

std::vector<std::string> CallLog::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// Matches the whole text: counting "stop" does not include "stop SIGTERM".
std::size_t CallLog::Count(const std::string& call) const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call));
}

// A set failure applies to every operation that passes through here, until the test clears it.
Result<void> FakeRuntime::Record(std::string call) {
  log_->Add(std::move(call));
  if (fail) return Fail(*fail);
  return Ok();
}

Result<void> FakeRuntime::Start(const Context&) { return Record("start"); }

Result<void> FakeRuntime::Stop(const Context&, const runtime::StopOptions& opts) {
  {
    // Stored before Record, so LastStop shows the options even when the call fails. The inner
    // scope releases this lock before the log takes its own.
    std::lock_guard lock(mu_);
    last_stop_ = opts;
  }
  return Record(opts.signal.empty() ? "stop" : "stop " + opts.signal);
}

Result<void> FakeRuntime::Restart(const Context&, const runtime::StopOptions& opts) {
  {
    std::lock_guard lock(mu_);
    // Shares the slot with Stop, so LastStop returns the options of whichever of the two was
    // called last.
    last_stop_ = opts;
  }
  return Record(opts.signal.empty() ? "restart" : "restart " + opts.signal);
}

Result<runtime::Status> FakeRuntime::Status(const Context&) {
  if (auto r = Record("status"); !r) return Fail(r.error());
  return status;
}

std::optional<runtime::StopOptions> FakeRuntime::LastStop() const {
  std::lock_guard lock(mu_);
  return last_stop_;
}

namespace {

// Plays back a fixed list of entries, then ends as configured.
class FakeLogStream : public runtime::LogStream {
 public:
  FakeLogStream(std::vector<runtime::LogEntry> entries, std::optional<Error> end_error, bool blocks,
                std::shared_ptr<CallLog> log)
      : entries_(std::move(entries)), end_error_(std::move(end_error)), blocks_(blocks), log_(std::move(log)) {}

  // Entries come first, whatever the ending. After them blocking takes precedence over a
  // configured error, and a plain end of stream is the default. With two entries, the third call
  // is the one that blocks or fails. The position has no lock, so a stream is meant for one reader
  // at a time.
  Result<runtime::LogEntry> Next(const Context& ctx) override {
    if (next_ < entries_.size()) return entries_[next_++];
    if (blocks_) {
      // Sleeps until the context ends; SleepFor returns early then.
      while (ctx.SleepFor(std::chrono::hours(1))) {
      }
      // Prefers the context's own error, which tells a cancellation from a missed deadline.
      return Fail(ctx.Err().value_or(kErrCanceled));
    }
    if (end_error_) return Fail(*end_error_);
    return Fail(kErrEof);
  }

  Result<void> Close() override {
    // Goes to the log of the runtime that opened the stream. The stream shares ownership of that
    // log, so it can be closed after the runtime is gone.
    log_->Add("close logs");
    return Ok();
  }

 private:
  std::vector<runtime::LogEntry> entries_;
  std::size_t next_ = 0;
  std::optional<Error> end_error_;
  bool blocks_;
  std::shared_ptr<CallLog> log_;
};

}  // namespace

Result<void> FakeFullRuntime::Kill(const Context&, const std::string& signal) { return Record("kill " + signal); }
Result<void> FakeFullRuntime::Pause(const Context&) { return Record("pause"); }
Result<void> FakeFullRuntime::Resume(const Context&) { return Record("resume"); }
Result<void> FakeFullRuntime::Reload(const Context&) { return Record("reload"); }

Result<void> FakeFullRuntime::InvokeAction(const Context&, const std::string& action) {
  return Record("invoke " + action);
}

Result<void> FakeFullRuntime::Update(const Context&, const runtime::Spec& spec) {
  {
    std::lock_guard lock(mu_);
    last_update_ = spec;
  }
  return Record("update " + spec.name);
}

Result<json::RawJson> FakeFullRuntime::Inspect(const Context&) {
  if (auto r = Record("inspect"); !r) return Fail(r.error());
  return inspect_doc;
}

Result<runtime::Metrics> FakeFullRuntime::Metrics(const Context&) {
  if (auto r = Record("metrics"); !r) return Fail(r.error());
  return metrics;
}

Result<runtime::ExecResult> FakeFullRuntime::Exec(const Context& ctx, const runtime::ExecSpec& spec) {
  std::string call = "exec";
  // The command {"ls", "-l"} is logged as "exec ls -l". Arguments are not quoted, so {"a b"} and
  // {"a", "b"} look the same.
  for (const auto& arg : spec.cmd) call += " " + arg;
  {
    std::lock_guard lock(mu_);
    exec_had_deadline_ = ctx.Deadline().has_value();
    // Cleared first, so a call without a deadline does not show the value of an earlier one.
    last_exec_timeout_.reset();
    if (auto deadline = ctx.Deadline()) {
      // The time left at this moment, a little less than the timeout the caller set; tests should
      // compare it with a margin.
      last_exec_timeout_ = std::chrono::duration_cast<Duration>(*deadline - Clock::now());
    }
  }
  if (auto r = Record(std::move(call)); !r) return Fail(r.error());
  // Runs with the lock released, so the callback may use accessors such as LastExecTimeout. It is
  // not reached when the general failure is set.
  if (on_exec) return on_exec(ctx, spec);
  return runtime::ExecResult{};
}

Result<std::unique_ptr<runtime::LogStream>> FakeFullRuntime::Logs(const Context&, const runtime::LogOptions& opts) {
  {
    std::lock_guard lock(mu_);
    last_log_opts_ = opts;
  }
  if (auto r = Record("logs"); !r) return Fail(r.error());
  // Fails the opening of logs alone. An error set in log_error surfaces later, from Next, once the
  // entries are used up.
  if (logs_open_error) return Fail(*logs_open_error);
  // The stream takes its own copy of the entries, so each Logs call plays them from the start and
  // later changes to the list do not reach an open stream.
  return std::make_unique<FakeLogStream>(log_entries, log_error, log_blocks, log_);
}

std::optional<runtime::Spec> FakeFullRuntime::LastUpdate() const {
  std::lock_guard lock(mu_);
  return last_update_;
}

std::optional<runtime::LogOptions> FakeFullRuntime::LastLogOptions() const {
  std::lock_guard lock(mu_);
  return last_log_opts_;
}

// Empty before the first Exec and after one whose context had no deadline.
std::optional<Duration> FakeFullRuntime::LastExecTimeout() const {
  std::lock_guard lock(mu_);
  return last_exec_timeout_;
}

bool FakeFullRuntime::ExecHadDeadline() const {
  std::lock_guard lock(mu_);
  return exec_had_deadline_;
}

void FakeProvider::AddRuntime(std::shared_ptr<runtime::Runtime> rt, std::string name) {
  runtime::Descriptor d;
  d.id = rt->ID();
  d.type = rt->Type();
  d.name = name.empty() ? rt->ID().str() : std::move(name);
  d.status = {.state = runtime::kStateRunning, .health = runtime::kHealthUnknown};
  std::lock_guard lock(mu_);
  // The key is computed before rt is given up, because std::move alone moves nothing; the
  // assignment does.
  runtimes_[rt->ID().str()] = std::move(rt);
  descriptors_.push_back(std::move(d));
}

// Adds a listing without a runtime behind it: List reports it, while Get and Remove answer not
// found for its ID unless a runtime was added under it.
void FakeProvider::AddDescriptor(runtime::Descriptor d) {
  std::lock_guard lock(mu_);
  descriptors_.push_back(std::move(d));
}

runtime::Availability FakeProvider::Availability(const Context&) {
  log_.Add("availability");
  return availability;
}

Result<std::shared_ptr<runtime::Runtime>> FakeProvider::Create(const Context&, const runtime::Spec& spec) {
  log_.Add("create " + spec.name);
  if (create_error) return Fail(*create_error);
  // With created_id "c1" and a spec named "web", the runtime gets the ID "c1" and its descriptor
  // the name "web". Without created_id both are "web".
  auto rt = std::make_shared<FakeFullRuntime>(created_id.empty() ? spec.name : created_id, type_);
  // Takes the lock itself, so it must not be called with the lock held.
  AddRuntime(rt, spec.name);
  return rt;
}

Result<std::shared_ptr<runtime::Runtime>> FakeProvider::Get(const Context&, const runtime::ID& id) {
  log_.Add("get " + id.str());
  std::lock_guard lock(mu_);
  auto it = runtimes_.find(id.str());
  if (it == runtimes_.end()) return Fail(WrapSuffix(runtime::kErrNotFound, "runtime " + Quote(id.str())));
  return it->second;
}

Result<std::vector<runtime::Descriptor>> FakeProvider::List(const Context&) {
  log_.Add("list");
  if (list_error) return Fail(*list_error);
  std::lock_guard lock(mu_);
  return descriptors_;
}

Result<void> FakeProvider::Remove(const Context&, const runtime::ID& id, const runtime::RemoveOptions& opts) {
  // The flags are appended in a fixed order, giving for example "remove web force purge".
  std::string call = "remove " + id.str();
  if (opts.force) call += " force";
  if (opts.purge) call += " purge";
  log_.Add(std::move(call));
  std::lock_guard lock(mu_);
  // Erasing reports how many entries went; zero means the ID was not there, and the descriptors
  // are then left as they are.
  if (runtimes_.erase(id.str()) == 0) {
    return Fail(WrapSuffix(runtime::kErrNotFound, "runtime " + Quote(id.str())));
  }
  std::erase_if(descriptors_, [&](const runtime::Descriptor& d) { return d.id == id; });
  return Ok();
}

}  // namespace halvo::fakes
