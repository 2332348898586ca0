#include "agent/audit.h"

#include <array>
#include <set>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "protocol/methods.h"

namespace halvo::agent {
namespace {

// The names a request's params give to what it acts on; everything else
// in the params (contents, commands, environments, specs) stays unread.
struct SpecName {
  std::string name;
  std::string type;
  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("name", self.name);
    v("type", self.type);
  }
};

struct Target {
  std::string type;
  std::string id;
  std::string path;
  std::string from;
  std::string to;
  std::string dest;
  std::string target;
  std::vector<std::string> paths;
  std::string action;
  std::string kind;
  std::string name;
  std::string image;
  std::string session_id;
  std::string url;
  SpecName spec;
  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("type", self.type);
    v("id", self.id);
    v("path", self.path);
    v("from", self.from);
    v("to", self.to);
    v("dest", self.dest);
    v("target", self.target);
    v("paths", self.paths);
    v("action", self.action);
    v("kind", self.kind);
    v("name", self.name);
    v("image", self.image);
    v("sessionId", self.session_id);
    v("url", self.url);
    v("spec", self.spec);
  }
};

// A URL as the trail shows it: scheme, host, port and path; no user
// information, query or fragment, where a credential could be.
std::string BareUrl(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return "(not a url)";
  boost::urls::url u(*parsed);
  u.remove_userinfo();
  u.remove_query();
  u.remove_fragment();
  return std::string(u.buffer());
}

constexpr std::array kChanges = {
    protocol::kMethodRuntimeAction,
    protocol::kMethodRuntimeCreate,
    protocol::kMethodRuntimeUpdate,
    protocol::kMethodRuntimeRemove,
    protocol::kMethodRuntimeExec,
    protocol::kMethodFSWrite,
    protocol::kMethodFSMkdir,
    protocol::kMethodFSRename,
    protocol::kMethodFSCreate,
    protocol::kMethodFSCopy,
    protocol::kMethodFSChmod,
    protocol::kMethodFSDelete,
    protocol::kMethodFSArchive,
    protocol::kMethodFSExtract,
    protocol::kMethodFSUpload,
    protocol::kMethodTerminalOpen,
    protocol::kMethodRuntimeConsole,
    protocol::kMethodDockerResourceCreate,
    protocol::kMethodDockerResourceRemove,
    protocol::kMethodDockerResourcePrune,
    protocol::kMethodAgentUpdate,
};

struct Attrs {
  std::vector<logger::Attr> list;
};

}  // namespace

bool AuditAsChange(std::string_view method) {
  for (auto change : kChanges) {
    if (method == change) return true;
  }
  return method == protocol::kMethodTerminalClose;
}

std::shared_ptr<Audit::Entry> Audit::Begin(const protocol::Envelope& req, bool stream) {
  // Reads are at debug: an agent logging at info spends nothing on them.
  const auto level = AuditAsChange(req.method) ? logger::Level::kInfo : logger::Level::kDebug;
  if (!log_->Enabled(level)) return nullptr;
  auto entry = std::make_shared<Entry>();
  entry->stream = stream;
  entry->method = std::string(req.method);
  entry->id = req.id;
  entry->started = Clock::now();
  // Params that do not decode as the names looked for leave the names out;
  // the request's own handler says what was wrong with them.
  const Target t = protocol::Decode<Target>(req.payload).value_or(Target{});
  std::string paths;
  for (const auto& p : t.paths) paths += (paths.empty() ? "" : ",") + p;
  auto add = [&](std::string_view key, std::string value) {
    if (!value.empty()) entry->names.emplace_back(key, std::move(value));
  };
  add("type", t.type.empty() ? t.spec.type : t.type);
  add("runtime", t.id.empty() ? t.spec.name : t.id);
  add("kind", t.kind);
  add("name", t.name);
  add("image", t.image);
  add("action", t.action);
  add("path", t.path);
  add("paths", paths);
  add("from", t.from);
  add("to", t.to);
  add("dest", t.dest);
  add("target", t.target);
  add("session", t.session_id);
  add("url", t.url.empty() ? "" : BareUrl(t.url));
  return entry;
}

void Audit::End(Entry& entry, const std::optional<protocol::Error>& err) {
  if (entry.logged) return;
  entry.logged = true;
  const auto level = AuditAsChange(entry.method) ? logger::Level::kInfo : logger::Level::kDebug;
  if (!log_->Enabled(level)) return;
  const Duration took = Clock::now() - entry.started;
  const std::string code = err ? err->code : "ok";
  const std::string message = err ? err->message : "";
  Attrs a;
  a.list.push_back({"method", entry.method});
  a.list.push_back({"id", entry.id});
  for (const auto& [key, value] : entry.names) a.list.push_back({key, value});
  a.list.push_back({"code", code});
  if (err) a.list.push_back({"err", message});
  a.list.push_back({"duration", took});
  if (entry.stream) {
    a.list.push_back({"bytes_in", entry.bytes_in.load()});
    a.list.push_back({"bytes_out", entry.bytes_out.load()});
  }
  log_->Log(level, entry.stream ? "stream ended" : "request handled", a.list);
}

namespace {

class CountingSink final : public rpc::FrameSink {
 public:
  CountingSink(std::shared_ptr<rpc::FrameSink> next, std::shared_ptr<Audit::Entry> entry)
      : next_(std::move(next)), entry_(std::move(entry)) {}

  Result<void> Enqueue(const Context& ctx, protocol::Envelope env) override {
    const std::size_t n = env.op == protocol::kOpData ? env.data.data.size() : 0;
    auto r = next_->Enqueue(ctx, std::move(env));
    if (r) entry_->bytes_out += n;
    return r;
  }
  Result<void> EnqueueBatch(const Context& ctx, std::vector<protocol::Envelope>& envs) override {
    std::size_t n = 0;
    for (const auto& env : envs) {
      if (env.op == protocol::kOpData) n += env.data.data.size();
    }
    auto r = next_->EnqueueBatch(ctx, envs);
    if (r) entry_->bytes_out += n;
    return r;
  }

 private:
  const std::shared_ptr<rpc::FrameSink> next_;
  const std::shared_ptr<Audit::Entry> entry_;
};

}  // namespace

std::shared_ptr<rpc::FrameSink> Audit::CountingSink(std::shared_ptr<rpc::FrameSink> sink,
                                                    std::shared_ptr<Entry> entry) {
  return std::make_shared<agent::CountingSink>(std::move(sink), std::move(entry));
}

void Audit::Track(const rpc::AgentStream* stream, std::shared_ptr<Entry> entry) {
  std::shared_ptr<Entry> stale;
  {
    std::lock_guard lock(mu_);
    auto& slot = streams_[stream];
    stale = std::exchange(slot, std::move(entry));
  }
  // A stream the session let go of without ending it (dropped at teardown
  // while parked) left its entry, now found under a new stream's address.
  if (stale) End(*stale, protocol::Error{std::string(protocol::kCodeInternal), "agent: stream dropped at teardown"});
}

void Audit::Inbound(const rpc::AgentStream* stream, const protocol::Envelope& frame) {
  if (frame.op != protocol::kOpData) return;
  std::lock_guard lock(mu_);
  if (auto it = streams_.find(stream); it != streams_.end()) it->second->bytes_in += frame.data.data.size();
}

void Audit::EndStream(const rpc::AgentStream* stream, const std::optional<protocol::Error>& err) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mu_);
    auto it = streams_.find(stream);
    if (it == streams_.end()) return;
    entry = std::move(it->second);
    streams_.erase(it);
  }
  End(*entry, err);
}

}  // namespace halvo::agent
