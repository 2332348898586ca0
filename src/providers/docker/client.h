// The Docker Engine's HTTP API on its local Unix socket.
//
// One Client per process, shared by the Docker provider, the Docker
// resource methods and anyone reading container statistics. Requests run on
// the calling thread; the caller's Context ending interrupts any wait on the
// socket. Idle connections are kept for reuse (at most 4, each for 60 s);
// upgraded ("hijacked") connections are dialled for their stream alone.
//
// The API version is asked of the Engine once ("/version") and then served
// from a cache; Ping asks again and replaces it (requests made meanwhile use
// the old one), so an Engine upgraded under the agent is picked up at the
// next availability check.
//
// Thread-safe: every operation may be called from many threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/byte_io.h"
#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/json.h"
#include "providers/docker/engine_records.h"

namespace halvo::docker {

inline constexpr std::string_view kDefaultSocket = "/var/run/docker.sock";
// Used when the Engine's version reply names no API version.
inline constexpr std::string_view kFallbackAPIVersion = "1.44";
// A raw inspect document is cut here rather than buffered without bound.
inline constexpr std::size_t kMaxInspectBytes = 2 * 1024 * 1024;

// An Engine reply with status 400 or above: "docker api <status>: <message>".
// The returned Error carries an ApiError value that FindApiError recovers.
Error ApiError(unsigned status, std::string message);
// The status and message of the Engine refusal somewhere in err's chain.
struct ApiErrorInfo {
  unsigned status = 0;
  std::string message;
};
std::optional<ApiErrorInfo> FindApiError(const Error& err);

// Engine refusals as the runtime model knows them: 404 wraps
// runtime::kErrNotFound and 409 runtime::kErrAlreadyExists ("<sentinel>:
// <message>"); every other error is returned unchanged.
Error Wrap(const Error& err);
template <class T>
Result<T> Wrapped(Result<T> r) {
  if (!r) return Fail(Wrap(r.error()));
  return r;
}

// Query parameters; sent form-encoded with the keys in ascending order.
using Query = std::map<std::string, std::vector<std::string>>;

// "a/b c" -> "a%2Fb%20c": one URL path segment.
std::string EscapeSegment(std::string_view s);
// key=value&... in key order, form-encoded.
std::string EncodeQuery(const Query& q);

// An Engine reply whose body is still on the connection. Destroying it
// after the body was read to its end gives the connection back for reuse.
// One thread reads; Close may be called from any thread and makes a
// blocked Read fail with kErrClosed.
class ReplyBody {
 public:
  virtual ~ReplyBody() = default;
  // Like ByteSource::Read, waiting under ctx.
  virtual Result<std::size_t> Read(const Context& ctx, std::span<char> buf) = 0;
  // Like Read without waiting: what the bytes already received (at most
  // one read of the connection) hold of the body, 0 when that is nothing
  // yet. For a reader that waits for Descriptor to turn readable itself.
  virtual Result<std::size_t> ReadNow(std::span<char> buf) = 0;
  // The connection's descriptor to wait on; -1 once closed.
  virtual int Descriptor() = 0;
  virtual void Close() = 0;
};

// Reads the whole body, at most limit bytes (the rest is left unread and the
// connection dropped). Fails with the read error.
Result<std::string> ReadAll(const Context& ctx, ReplyBody& body, std::size_t limit);

// A connection the Engine switched to a raw two-way byte stream (exec,
// attach). Bytes that came with the upgrade reply are delivered first.
// One reader and one writer at a time; Close and CloseWrite from anywhere.
class Hijacked {
 public:
  virtual ~Hijacked() = default;
  virtual Result<std::size_t> Read(const Context& ctx, std::span<char> buf) = 0;
  virtual Result<void> Write(const Context& ctx, std::string_view data) = 0;
  // Shuts down the sending direction: the other side sees the end of input.
  virtual void CloseWrite() = 0;
  virtual void Close() = 0;
};

struct ExecCreate {
  bool attach_stdin = false;
  bool attach_stdout = true;
  bool attach_stderr = true;
  bool tty = false;
  std::vector<std::string> cmd;
  std::vector<std::string> env;
  std::string working_dir;
  std::string user;
};

class Client {
 public:
  explicit Client(std::string socket_path = std::string(kDefaultSocket));
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& SocketPath() const { return socket_path_; }

  // Asks the Engine for its version afresh and returns the Engine's version
  // text; the API version is refreshed with it.
  Result<std::string> Ping(const Context& ctx);
  // The cached (engine version, API version), negotiated when empty.
  Result<std::pair<std::string, std::string>> Negotiate(const Context& ctx);

  // The common request path: method on /v<api><path>?<query>, with body as
  // JSON when given. Status 400 and above is an ApiError with the reply's
  // "message" (read from at most 4096 bytes).
  Result<std::unique_ptr<ReplyBody>> Do(const Context& ctx, std::string_view method, std::string_view path,
                                        const Query& query, const std::optional<std::string>& json_body);
  // GET, decoded into out (Engine keys not listed are ignored).
  template <class T>
  Result<void> GetJSON(const Context& ctx, std::string_view path, const Query& query, T& out) {
    auto text = GetText(ctx, path, query);
    if (!text) return Fail(text.error());
    return json::DecodeInto(*text, out);
  }
  Result<std::string> GetText(const Context& ctx, std::string_view path, const Query& query,
                              std::size_t limit = std::size_t(64) << 20);
  // Sends the request, reads and drops the reply.
  Result<void> Post(const Context& ctx, std::string_view path, const Query& query,
                    const std::optional<std::string>& json_body = std::nullopt);
  Result<void> Delete(const Context& ctx, std::string_view path, const Query& query);

  // Containers. {id} is the identifier or name as given, one path segment.
  Result<std::vector<Container>> ListContainers(const Context& ctx, bool all);
  // Only the containers that carry every label of `labels` ("key" for any
  // value, "key=value"), filtered by the Engine, in its order (newest first).
  Result<std::vector<Container>> ListContainers(const Context& ctx, bool all, const std::vector<std::string>& labels);
  Result<ContainerDetail> InspectContainer(const Context& ctx, std::string_view id);
  Result<std::string> InspectRaw(const Context& ctx, std::string_view id);
  Result<void> StartContainer(const Context& ctx, std::string_view id);
  Result<void> StopContainer(const Context& ctx, std::string_view id, Duration timeout);
  Result<void> RestartContainer(const Context& ctx, std::string_view id, Duration timeout);
  Result<void> KillContainer(const Context& ctx, std::string_view id, std::string_view signal);
  Result<void> PauseContainer(const Context& ctx, std::string_view id);
  Result<void> UnpauseContainer(const Context& ctx, std::string_view id);
  Result<void> RemoveContainer(const Context& ctx, std::string_view id, bool force, bool volumes);
  // Returns the new container's identifier.
  Result<std::string> CreateContainer(const Context& ctx, std::string_view name, const std::string& document);
  // The log body, left open for the caller.
  Result<std::unique_ptr<ReplyBody>> Logs(const Context& ctx, std::string_view id, bool follow, std::int64_t tail,
                                          bool timestamps);
  Result<StatsSample> Stats(const Context& ctx, std::string_view id);

  // Streams: a connection dialled for the one upgraded request (POST).
  Result<std::unique_ptr<Hijacked>> Hijack(const Context& ctx, std::string_view path_and_query,
                                           std::optional<std::string> json_body);
  Result<std::unique_ptr<Hijacked>> Attach(const Context& ctx, std::string_view id);
  Result<std::string> CreateExec(const Context& ctx, std::string_view id, const ExecCreate& cfg);
  Result<std::unique_ptr<Hijacked>> StartExec(const Context& ctx, std::string_view exec_id, bool tty);
  Result<void> ResizeExec(const Context& ctx, std::string_view exec_id, std::uint16_t cols, std::uint16_t rows);
  Result<std::int64_t> ExecExitCode(const Context& ctx, std::string_view exec_id);

  // Images, volumes, networks, disk usage.
  Result<std::vector<Image>> ListImages(const Context& ctx);
  // Pulls ref; each progress object of the Engine goes to progress when given.
  Result<void> PullImage(const Context& ctx, std::string_view ref,
                         const std::function<void(const json::RawJson&)>& progress = {});
  Result<void> RemoveImage(const Context& ctx, std::string_view ref, bool force);
  Result<PruneResult> PruneImages(const Context& ctx);
  Result<std::vector<Volume>> ListVolumes(const Context& ctx);
  Result<void> CreateVolume(const Context& ctx, std::string_view name, std::string_view driver,
                            const std::map<std::string, std::string>& labels);
  Result<void> RemoveVolume(const Context& ctx, std::string_view name, bool force);
  Result<PruneResult> PruneVolumes(const Context& ctx);
  Result<std::vector<Network>> ListNetworks(const Context& ctx);
  Result<void> CreateNetwork(const Context& ctx, std::string_view name, std::string_view driver, bool internal);
  Result<void> RemoveNetwork(const Context& ctx, std::string_view id);
  Result<PruneResult> PruneNetworks(const Context& ctx);
  Result<DiskUsage> GetDiskUsage(const Context& ctx);

  // Idle pooled connections, for tests.
  std::size_t IdleConnections() const;

  struct Pool;  // idle connections; defined where Beast is

 private:
  // Asks "/version" and caches the answer.
  Result<std::pair<std::string, std::string>> AskVersion(const Context& ctx);

  const std::string socket_path_;
  std::shared_ptr<Pool> pool_;

  mutable std::mutex mu_;
  std::string api_version_;  // guarded by mu_
  std::string engine_;       // guarded by mu_
};

// "nginx:1.25" -> ("nginx", "1.25"); a reference whose last "/" follows its
// last ":" (or that has no ":") gets "latest".
std::pair<std::string, std::string> SplitImageRef(std::string_view ref);

}  // namespace halvo::docker
