/*
 * Turns runtime operations into single runs of a plugin's executable. An operation encodes its
 * parameters and goes to Call, which takes the provider's lock and settles the deadline; Exchange
 * then starts the process, reads one answer and tears the process group down. The raw result
 * travels back to the operation that asked, which decodes it or ignores it. PluginRuntime handles
 * share ownership of the provider and send their work through the same lock, so a handle's call
 * also waits for a running list or create.
 */
#include "providers/plugin/provider.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/eof.h"
#include "platform/process.h"
#include "providers/plugin/response_reader.h"
#include "runtime/errors.h"

namespace halvo::plugin {
namespace {

struct Request {
  // A constant is enough, since each process is given a single request.
  std::int64_t id = 1;
  std::string method;
  json::RawJson params;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("id", self.id);
    v("method", self.method);
    v("params", self.params, json::kOmitempty);
  }
};

struct PluginError {
  std::string code;
  std::string message;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("code", self.code);
    v("message", self.message);
  }
};

// The response's "id" is not read: plugins need not echo it.
struct Response {
  // Kept undecoded because its shape depends on the method; List and Create decode it into their
  // own types.
  json::RawJson result;
  // Looked at before the result: an answer that carries both counts as a failure.
  std::optional<PluginError> error;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("result", self.result, json::kOmitempty);
    v("error", self.error, json::kOmitempty);
  }
};

struct ListResult {
  std::vector<runtime::Descriptor> runtimes;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("runtimes", self.runtimes);
  }
};

struct CreateResult {
  std::string id;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("id", self.id);
  }
};

struct IdParams {
  std::string id;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("id", self.id);
  }
};

struct RemoveParams {
  bool force = false;
  std::string id;
  bool purge = false;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("force", self.force);
    v("id", self.id);
    v("purge", self.purge);
  }
};

// Codes are compared exactly. With any other code, or an empty one, the code itself is dropped and
// just the message survives.
Error MapPluginError(const PluginError& e) {
  if (e.code == "not_found") return WrapSuffix(runtime::kErrNotFound, e.message);
  if (e.code == "not_supported") return WrapSuffix(runtime::kErrNotSupported, e.message);
  if (e.code == "invalid") return WrapSuffix(runtime::kErrInvalidSpec, e.message);
  return Error(fmt::format("plugin: {}", e.message));
}

// A name outside these four is ignored without an error, so a manifest that misspells "remove"
// loads normally, but Provider::Remove then refuses every request.
runtime::CapabilitySet CapabilitiesOf(const Manifest& m) {
  auto caps = runtime::NewCapabilitySet(runtime::kCapStart, runtime::kCapStop, runtime::kCapRestart);
  for (const auto& name : m.capabilities) {
    if (name == "create") caps = caps.With(runtime::kCapCreate);
    if (name == "remove") caps = caps.With(runtime::kCapRemove);
    if (name == "inspect") caps = caps.With(runtime::kCapInspect);
    if (name == "logs") caps = caps.With(runtime::kCapLogs);
  }
  return caps;
}

// The request line as the plugin's standard input: an anonymous in-memory
// file, so a plugin that never reads its input cannot block the agent on a
// full pipe.
Result<Fd> RequestInput(const std::string& line) {
  // Close-on-exec keeps this descriptor out of programs the agent starts; the plugin gets the file
  // as its standard input instead.
  Fd fd(::memfd_create("halvo-plugin-request", MFD_CLOEXEC));
  if (!fd) return Fail(Error::FromErrno("memfd_create", errno));
  std::string_view rest = line;
  // A write may take only part of the data: if 60 of 100 bytes go out, the next round sends the
  // remaining 40. An interrupted write is repeated from the same place.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.Get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno("write request", errno));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Writing leaves the offset at the end, and a descriptor handed to a child shares that offset.
  // Without the rewind the plugin would find its input already at the end.
  if (::lseek(fd.Get(), 0, SEEK_SET) < 0) return Fail(Error::FromErrno("seek request", errno));
  return fd;
}

// A handle on one runtime of the plugin. It caches no status, so a runtime that has gone since Get
// or Create is noticed only when an operation reaches the plugin.
class PluginRuntime : public runtime::Runtime {
 public:
  PluginRuntime(std::shared_ptr<Provider> provider, runtime::ID id)
      : provider_(std::move(provider)), id_(std::move(id)) {}

  runtime::ID ID() const override { return id_; }
  runtime::Type Type() const override { return provider_->Type(); }
  Result<void> Start(const Context& ctx) override { return Simple(ctx, "start"); }
  // The stop options are the plugin's business; none are sent.
  Result<void> Stop(const Context& ctx, const runtime::StopOptions&) override { return Simple(ctx, "stop"); }
  Result<void> Restart(const Context& ctx, const runtime::StopOptions&) override { return Simple(ctx, "restart"); }
  // The status the plugin lists for this id.
  Result<runtime::Status> Status(const Context& ctx) override {
    // Each status costs a full "list" exchange, including the wait for the provider's lock.
    auto list = provider_->List(ctx);
    if (!list) return Fail(list.error());
    for (const auto& d : *list) {
      if (d.id == id_) return d.status;
    }
    return Fail(WrapSuffix(runtime::kErrNotFound, fmt::format("{}/{}", Type().str(), id_.str())));
  }

 private:
  // Sends nothing but the id and discards the result, so an answer without an error is success
  // even when its result is absent.
  Result<void> Simple(const Context& ctx, std::string_view method) {
    auto params = json::EncodeRaw(IdParams{id_.str()});
    if (!params) return Fail(params.error());
    auto r = provider_->Call(ctx, method, *params);
    if (!r) return Fail(r.error());
    return Ok();
  }

  const std::shared_ptr<Provider> provider_;
  const runtime::ID id_;
};

}  // namespace

// The capabilities are read from the member, because the parameter has already been moved from.
// This relies on manifest_ being declared before caps_.
Provider::Provider(plugin::Manifest manifest) : manifest_(std::move(manifest)), caps_(CapabilitiesOf(manifest_)) {}

// Shared ownership is required: Get and Create call shared_from_this, which throws on an object
// that no shared_ptr owns.
std::shared_ptr<Provider> NewProvider(plugin::Manifest manifest) {
  return std::make_shared<Provider>(std::move(manifest));
}

runtime::Availability Provider::Availability(const Context& ctx) {
  if (!manifest_.Enabled()) return {.available = false, .message = "plugin disabled"};
  struct stat st {};
  // Shows only that the path can be examined. A file that exists but cannot be run passes here and
  // is reported through the failed ping.
  if (::stat(manifest_.executable.c_str(), &st) != 0) {
    return {.available = false, .message = "plugin executable not found"};
  }
  // The limit also covers the wait for the lock, so a plugin busy with another call for longer
  // than that is reported as unavailable.
  auto [probe, cancel] = WithTimeout(ctx, kProbeTimeout);
  if (auto r = Call(probe, "ping", {}); !r) {
    std::string msg = r.error().Message();
    if (msg.size() > kMaxAvailabilityMessage) msg.resize(kMaxAvailabilityMessage);
    return {.available = false, .message = std::move(msg)};
  }
  return {.available = true, .version = manifest_.version};
}

Result<std::vector<runtime::Descriptor>> Provider::List(const Context& ctx) {
  auto raw = Call(ctx, "list", {});
  if (!raw) return Fail(raw.error());
  // An answer with no result at all is an error, while {"runtimes":[]} is a valid empty list.
  auto list = raw->empty() ? Result<ListResult>(Fail(Error("no result")))  // a list must say what it has
                           : json::Decode<ListResult>(raw->text);
  if (!list) return Fail(Wrap(fmt::format("plugin {}: decode list", manifest_.name), list.error()));
  for (auto& d : list->runtimes) {
    d.type = manifest_.runtime_type;
    if (d.status.state.empty()) d.status.state = runtime::kStateUnknown;
    if (d.status.health.empty()) d.status.health = runtime::kHealthUnknown;
  }
  return std::move(list->runtimes);
}

Result<std::shared_ptr<runtime::Runtime>> Provider::Get(const Context& ctx, const runtime::ID& id) {
  auto list = List(ctx);
  if (!list) return Fail(list.error());
  // The list is a snapshot: the lock is free again by now, so the runtime may disappear before the
  // returned handle is used.
  const bool found = std::any_of(list->begin(), list->end(), [&](const auto& d) { return d.id == id; });
  if (!found) return Fail(WrapSuffix(runtime::kErrNotFound, fmt::format("{}/{}", Type().str(), id.str())));
  return std::make_shared<PluginRuntime>(shared_from_this(), id);
}

Result<std::shared_ptr<runtime::Runtime>> Provider::Create(const Context& ctx, const runtime::Spec& spec) {
  // Checked first, so an undeclared operation neither waits for the lock nor starts a process.
  if (!caps_.Has(runtime::kCapCreate)) {
    return Fail(WrapSuffix(runtime::kErrNotSupported, fmt::format("create on plugin {}", manifest_.name)));
  }
  auto params = json::EncodeRaw(spec);
  if (!params) return Fail(params.error());
  auto raw = Call(ctx, "create", *params);
  if (!raw) return Fail(raw.error());
  auto created = raw->empty() ? Result<CreateResult>(Fail(Error("no result"))) : json::Decode<CreateResult>(raw->text);
  // A missing result, an undecodable one and an empty id all give the same message. The success
  // test must come first, as there is no id to read otherwise.
  if (!created || created->id.empty()) {
    return Fail(Error(fmt::format("plugin {}: create did not return an id", manifest_.name)));
  }
  return std::make_shared<PluginRuntime>(shared_from_this(), runtime::ID(created->id));
}

Result<void> Provider::Remove(const Context& ctx, const runtime::ID& id, const runtime::RemoveOptions& opts) {
  if (!caps_.Has(runtime::kCapRemove)) {
    return Fail(WrapSuffix(runtime::kErrNotSupported, fmt::format("remove on plugin {}", manifest_.name)));
  }
  auto params = json::EncodeRaw(RemoveParams{.force = opts.force, .id = id.str(), .purge = opts.purge});
  if (!params) return Fail(params.error());
  auto r = Call(ctx, "remove", *params);
  if (!r) return Fail(r.error());
  return Ok();
}

// Uses a flag rather than holding the mutex through the call, because waiting for a plain mutex
// cannot be abandoned when the context ends. The mutex is held only while the flag is tested or
// changed.
Result<void> Provider::Lock(const Context& ctx) {
  std::unique_lock lk(mu_);
  // The wait returns the condition's last value, so false means the context ended while another
  // call was still running. A free lock is taken even under an ended context.
  if (!cv_.wait(lk, ctx.StopToken(), [&] { return !busy_; })) return Fail(*ctx.Err());
  busy_ = true;
  return Ok();
}

void Provider::Unlock() {
  {
    std::lock_guard lk(mu_);
    busy_ = false;
  }
  // Waking one waiter is enough, since only one can claim the flag. Notifying after the mutex is
  // released spares that waiter from blocking on it again.
  cv_.notify_one();
}

Result<json::RawJson> Provider::Call(const Context& ctx, std::string_view method, const json::RawJson& params) {
  if (auto r = Lock(ctx); !r) return Fail(Wrap(fmt::format("plugin {}: {}", manifest_.name, method), r.error()));
  // Releases the lock on every way out. It is created only after Lock succeeds; otherwise a call
  // that gave up waiting would clear the flag of the one still running.
  struct Unlocker {
    Provider* p;
    ~Unlocker() { p->Unlock(); }
  } guard{this};

  // A caller's own deadline has been running during the wait for the lock, whereas the default
  // starts here: a call queued for 20 seconds still gets its full 30.
  if (ctx.Deadline()) return Exchange(ctx, method, params);
  auto [bounded, cancel] = WithTimeout(ctx, kCallTimeout);
  return Exchange(bounded, method, params);
}

// Must run with the lock held, which Call sees to. Failures are kept until the process has been
// dealt with, so no return after a successful start leaves it behind.
Result<json::RawJson> Provider::Exchange(const Context& ctx, std::string_view method, const json::RawJson& params) {
  auto line = json::Encode(Request{.method = std::string(method), .params = params});
  if (!line) return Fail(line.error());
  line->push_back('\n');
  auto input = RequestInput(*line);
  if (!input) return Fail(Wrap(fmt::format("plugin {}: start", manifest_.name), input.error()));

  auto proc = process::Process::Start({
      .program = manifest_.executable,
      .args = manifest_.args,
      .group = process::Group::kNew,
      .in = process::Stdio::FromFd(input->Get()),
      .out = process::Stdio::Pipe(),
      .err = process::Stdio::Inherit(),
  });
  if (!proc) return Fail(Wrap(fmt::format("plugin {}: start", manifest_.name), proc.error()));
  input->Reset();
  auto out = proc->TakeStdout();
  auto text = ReadResponseLine(ctx, *out);
  // Nothing more is read: a plugin that goes on writing gets EPIPE instead
  // of filling the pipe and waiting for the call's deadline.
  out->Close();
  // End of output suggests the plugin is finishing by itself, so it may exit normally. After any
  // other failure, such as an overlong line, it could run on, and the wait below would last until
  // the context ends.
  if (!text && !Is(text.error(), kErrEof)) (void)proc->Kill();
  // The plugin may finish its work after answering; its exit status means
  // nothing. When ctx ends first it is killed, and what was read still
  // counts. Either way its whole group goes with the call, killed while the
  // ended plugin, not yet reaped, still holds the group's id.
  (void)proc->WaitExited(ctx);
  (void)proc->Kill();
  (void)proc->Wait(Context::Background());

  // Adds the plugin and method to transport and decoding failures. Errors the plugin reports
  // itself bypass this and keep the form MapPluginError gives them.
  const auto failed = [&](const Error& err) {
    return Fail(Wrap(fmt::format("plugin {}: {}", manifest_.name, method), err));
  };
  if (!text) return failed(text.error());
  auto resp = json::Decode<Response>(*text);
  if (!resp) return failed(resp.error());
  if (resp->error) return Fail(MapPluginError(*resp->error));
  return std::move(resp->result);
}

}  // namespace halvo::plugin
