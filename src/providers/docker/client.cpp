// The request path of the Engine client: Unix-socket connections driven by
// Beast's HTTP/1.1 parser through a small synchronous stream over FdStream.
//
// FdStream rather than an Asio socket: its waits already end on the
// caller's Context and on Close from another thread (a log stream closed
// by its reader, a console closed by its session), which is exactly the
// cancellation every Engine call needs, with no thread of its own.
#include "providers/docker/client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>

#include "providers/docker/transport.h"

#include "core/eof.h"
#include "platform/fd.h"
#include "runtime/errors.h"

namespace halvo::docker {

namespace http = boost::beast::http;
namespace asio = boost::asio;
using transport::Conn;
using transport::Dial;
using transport::SyncStream;

namespace {

constexpr std::size_t kMaxIdle = 4;
constexpr auto kIdleLife = std::chrono::seconds(60);
constexpr std::size_t kErrorBodyLimit = 4096;

// Marks the errors made by ApiError, so FindApiError can tell them apart
// from errors that merely look alike.
const Error kApiTag{"docker api"};

}  // namespace

struct Client::Pool {
  std::string path;
  mutable std::mutex mu;
  std::deque<std::unique_ptr<Conn>> idle;  // guarded by mu; newest at the back

  Result<std::unique_ptr<Conn>> Take(const Context& ctx) {
    std::vector<std::unique_ptr<Conn>> expired;
    {
      std::lock_guard lock(mu);
      const auto now = Clock::now();
      while (!idle.empty()) {
        auto c = std::move(idle.back());
        idle.pop_back();
        if (now - c->idle_since < kIdleLife) {
          c->reused = true;
          for (auto& e : idle)
            if (now - e->idle_since >= kIdleLife) expired.push_back(std::move(e));
          std::erase(idle, nullptr);
          return c;
        }
        expired.push_back(std::move(c));
      }
    }
    return Dial(ctx, path);
  }

  void Put(std::unique_ptr<Conn> c) {
    c->idle_since = Clock::now();
    std::lock_guard lock(mu);
    if (idle.size() >= kMaxIdle) return;  // closed on return
    idle.push_back(std::move(c));
  }
};

namespace {

// A reply whose body is read on demand, chunked or sized, through Beast's
// parser; the connection goes back to the pool once the body ended cleanly
// and the Engine allows keep-alive.
class PooledBody : public ReplyBody {
 public:
  PooledBody(std::shared_ptr<Client::Pool> pool, std::unique_ptr<Conn> conn,
             std::unique_ptr<http::response_parser<http::buffer_body>> parser)
      : pool_(std::move(pool)), conn_(std::move(conn)), stream_(conn_->stream), parser_(std::move(parser)) {}

  ~PooledBody() override {
    if (parser_->is_done() && parser_->keep_alive() && !closed_.load()) pool_->Put(std::move(conn_));
  }

  Result<std::size_t> Read(const Context& ctx, std::span<char> buf) override { return ReadSome(&ctx, buf); }
  Result<std::size_t> ReadNow(std::span<char> buf) override { return ReadSome(nullptr, buf); }
  int Descriptor() override { return stream_->Descriptor(); }

  unsigned Status() const { return parser_->get().result_int(); }

  void Close() override {
    closed_.store(true);
    stream_->Close();
  }

 private:
  // Waits under *ctx, or, without one, never waits: 0 once the connection
  // has nothing more to read and what it brought held no byte of the body.
  Result<std::size_t> ReadSome(const Context* ctx, std::span<char> buf) {
    if (buf.empty()) return 0;
    const Context background = Context::Background();
    while (true) {
      if (closed_.load()) return Fail(kErrClosed);
      if (parser_->is_done()) return Fail(kErrEof);
      auto& body = parser_->get().body();
      body.data = buf.data();
      body.size = buf.size();
      SyncStream s{stream_.get(), ctx ? ctx : &background, std::nullopt};
      s.now = ctx == nullptr;
      boost::system::error_code ec;
      // One read at a time: a followed log must hand on each line as it
      // comes, not wait for the buffer to fill.
      http::read_some(s, conn_->buffer, *parser_, ec);
      if (ec == http::error::need_buffer) ec = {};
      // Whatever else that read brought is parsed too, without reading
      // again: the Engine sends each line of a followed log as a chunk of
      // its own, and one chunk per call made every line a trip of its own
      // through the follower. An element not yet whole waits for the next
      // read; a fault further on is met again, and reported, by the next
      // call, which parses the same bytes.
      while (!ec && body.size > 0 && conn_->buffer.size() > 0 && !parser_->is_done()) {
        boost::system::error_code more;
        const std::size_t used = parser_->put(conn_->buffer.data(), more);
        conn_->buffer.consume(used);
        if (more || used == 0) break;
      }
      const std::size_t n = buf.size() - body.size;
      if (n > 0) return n;
      if (ec == asio::error::would_block) return 0;
      if (ec) {
        if (closed_.load()) return Fail(kErrClosed);
        return Fail(s.Explain(ec));
      }
    }
  }

  std::shared_ptr<Client::Pool> pool_;
  std::unique_ptr<Conn> conn_;
  std::shared_ptr<FdStream> stream_;
  std::unique_ptr<http::response_parser<http::buffer_body>> parser_;
  std::atomic<bool> closed_{false};
};

std::string FormEscape(std::string_view s, bool space_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && space_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

Error ApiError(unsigned status, std::string message) {
  return Error("docker api " + std::to_string(status) + ": " + message, kApiTag);
}

std::optional<ApiErrorInfo> FindApiError(const Error& err) {
  for (const Error* e = &err; e; e = e->Cause()) {
    if (!e->Cause() || !e->Cause()->SameAs(kApiTag)) continue;
    std::string_view m = e->Message();
    m.remove_prefix(std::string_view("docker api ").size());
    ApiErrorInfo info;
    auto [p, ec] = std::from_chars(m.data(), m.data() + m.size(), info.status);
    if (ec != std::errc()) return std::nullopt;
    m.remove_prefix(static_cast<std::size_t>(p - m.data()));
    if (m.starts_with(": ")) m.remove_prefix(2);
    info.message = std::string(m);
    return info;
  }
  return std::nullopt;
}

Error Wrap(const Error& err) {
  auto api = FindApiError(err);
  if (!api) return err;
  if (api->status == 404) return WrapSuffix(runtime::kErrNotFound, api->message);
  if (api->status == 409) return WrapSuffix(runtime::kErrAlreadyExists, api->message);
  return err;
}

std::string EscapeSegment(std::string_view s) { return FormEscape(s, false); }

std::string EncodeQuery(const Query& q) {
  std::string out;
  for (const auto& [key, values] : q) {
    for (const auto& v : values) {
      if (!out.empty()) out.push_back('&');
      out += FormEscape(key, true);
      out.push_back('=');
      out += FormEscape(v, true);
    }
  }
  return out;
}

Result<std::string> ReadAll(const Context& ctx, ReplyBody& body, std::size_t limit) {
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    const std::size_t want = std::min(sizeof(buf), limit - out.size());
    auto n = body.Read(ctx, std::span<char>(buf, want));
    if (!n) {
      if (Is(n.error(), kErrEof)) break;
      return Fail(n.error());
    }
    out.append(buf, *n);
  }
  return out;
}

Client::Client(std::string socket_path) : socket_path_(std::move(socket_path)), pool_(std::make_shared<Pool>()) {
  pool_->path = socket_path_;
}

Client::~Client() = default;

std::size_t Client::IdleConnections() const {
  std::lock_guard lock(pool_->mu);
  return pool_->idle.size();
}

namespace {

// Sends one request and reads the reply's header; a pooled connection the
// Engine dropped meanwhile (restart, idle close) is replaced.
Result<std::unique_ptr<ReplyBody>> Exchange(const Context& ctx, const std::shared_ptr<Client::Pool>& pool,
                                            http::verb method, const std::string& target,
                                            const std::optional<std::string>& body) {
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "docker");
  req.set(http::field::user_agent, "halvo-agent");
  if (body) {
    req.set(http::field::content_type, "application/json");
    req.body() = *body;
  }
  req.prepare_payload();
  while (true) {
    auto conn = pool->Take(ctx);
    if (!conn) return Fail(conn.error());
    Conn& c = **conn;
    SyncStream s{c.stream.get(), &ctx, std::nullopt};
    boost::system::error_code ec;
    http::write(s, req, ec);
    auto parser = std::make_unique<http::response_parser<http::buffer_body>>();
    parser->body_limit(boost::none);
    if (!ec) http::read_header(s, c.buffer, *parser, ec);
    if (ec) {
      // A pooled connection the Engine closed while idle fails before any
      // reply byte; every idle one may be such (an Engine restart closes
      // them all), and there are at most four, so trying the next one ends.
      const bool stale = c.reused && s.bytes_read == 0 && !ctx.Done();
      if (stale) continue;
      return Fail(s.Explain(ec));
    }
    return std::unique_ptr<ReplyBody>(new PooledBody(pool, std::move(*conn), std::move(parser)));
  }
}

unsigned StatusOf(const ReplyBody& b);

}  // namespace

Result<std::pair<std::string, std::string>> Client::Negotiate(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (!api_version_.empty()) return std::pair{engine_, api_version_};
  }
  return AskVersion(ctx);
}

Result<std::pair<std::string, std::string>> Client::AskVersion(const Context& ctx) {
  auto reply = Exchange(ctx, pool_, http::verb::get, "/version", std::nullopt);
  if (!reply) return Fail(Wrap("docker: version", reply.error()));
  const unsigned status = StatusOf(**reply);
  if (status >= 400) return Fail(ApiError(status, "version query failed"));
  auto text = ReadAll(ctx, **reply, std::size_t(1) << 20);
  if (!text) return Fail(Wrap("docker: version", text.error()));
  VersionInfo info;
  if (auto r = json::DecodeInto(*text, info); !r) return Fail(Wrap("docker: parse version", r.error()));
  if (info.api_version.empty()) info.api_version = std::string(kFallbackAPIVersion);
  std::lock_guard lock(mu_);
  api_version_ = info.api_version;
  engine_ = info.version;
  return std::pair{engine_, api_version_};
}

Result<std::string> Client::Ping(const Context& ctx) {
  // The cached version serves requests made meanwhile: clearing it first
  // made each of them ask the Engine again (the Compose listing of every
  // heartbeat ran beside the Docker provider's availability check).
  auto v = AskVersion(ctx);
  if (!v) {
    // An Engine that does not answer may come back as another version.
    std::lock_guard lock(mu_);
    api_version_.clear();
    return Fail(v.error());
  }
  return v->first;
}

Result<std::unique_ptr<ReplyBody>> Client::Do(const Context& ctx, std::string_view method, std::string_view path,
                                              const Query& query, const std::optional<std::string>& json_body) {
  auto v = Negotiate(ctx);
  if (!v) return Fail(v.error());
  std::string target = "/v" + v->second + std::string(path);
  if (!query.empty()) target += "?" + EncodeQuery(query);
  auto reply = Exchange(ctx, pool_, http::string_to_verb(method), target, json_body);
  if (!reply) return Fail(Wrap("docker: " + std::string(method) + " " + std::string(path), reply.error()));
  const unsigned status = StatusOf(**reply);
  if (status < 400) return reply;
  std::string message;
  if (auto text = ReadAll(ctx, **reply, kErrorBodyLimit)) {
    if (auto doc = json::Decode<EngineErrorBody>(*text)) message = std::move(doc->message);
  }
  (*reply)->Close();
  return Fail(ApiError(status, std::move(message)));
}

Result<std::string> Client::GetText(const Context& ctx, std::string_view path, const Query& query, std::size_t limit) {
  auto reply = Do(ctx, "GET", path, query, std::nullopt);
  if (!reply) return Fail(reply.error());
  auto text = ReadAll(ctx, **reply, limit);
  if (text && text->size() >= limit) (*reply)->Close();  // the rest stays unread: do not reuse
  return text;
}

Result<void> Client::Post(const Context& ctx, std::string_view path, const Query& query,
                          const std::optional<std::string>& json_body) {
  auto reply = Do(ctx, "POST", path, query, json_body);
  if (!reply) return Fail(reply.error());
  auto text = ReadAll(ctx, **reply, std::size_t(16) << 20);
  if (!text) return Fail(text.error());
  return Ok();
}

Result<void> Client::Delete(const Context& ctx, std::string_view path, const Query& query) {
  auto reply = Do(ctx, "DELETE", path, query, std::nullopt);
  if (!reply) return Fail(reply.error());
  auto text = ReadAll(ctx, **reply, std::size_t(16) << 20);
  if (!text) return Fail(text.error());
  return Ok();
}

namespace {
unsigned StatusOf(const ReplyBody& b) {
  // Every ReplyBody this client makes is a PooledBody; the status is read
  // from the parser it keeps.
  return static_cast<const PooledBody&>(b).Status();
}
}  // namespace

}  // namespace halvo::docker
