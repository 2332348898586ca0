// Upgraded ("hijacked") connections: one request on a freshly dialled
// connection, after which the socket carries the exec's or the container's
// raw bytes both ways. Never pooled: the stream owns the connection.
#include <atomic>

#include "core/json.h"
#include "core/json_writer.h"
#include "providers/docker/client.h"
#include "providers/docker/transport.h"

namespace halvo::docker {

namespace {

namespace http = transport::http;

// The most bytes of a refusal's body that are kept for the error message.
constexpr std::size_t kRefusalLimit = 2048;

// Read changes leftover_ and pos_ without a lock, so it needs one reader at a time. Write touches
// neither of them and goes straight to the stream.
class HijackedConn : public Hijacked {
 public:
  HijackedConn(std::shared_ptr<FdStream> stream, std::string leftover)
      : stream_(std::move(stream)), leftover_(std::move(leftover)) {}
  // Closes the socket even if another holder still shares the stream, so the connection ends with
  // this object.
  ~HijackedConn() override { stream_->Close(); }

  Result<std::size_t> Read(const Context& ctx, std::span<char> buf) override {
    // Bytes that arrived with the upgrade reply come first.
    if (pos_ < leftover_.size()) {
      // A small buffer drains the leftover in several calls: 10 bytes read through a 4-byte buffer
      // come out as 4, 4 and 2.
      const std::size_t n = std::min(buf.size(), leftover_.size() - pos_);
      std::memcpy(buf.data(), leftover_.data() + pos_, n);
      pos_ += n;
      // Swapping with a temporary gives the memory back, which clear() need not do. With both at
      // zero, later calls go to the socket.
      if (pos_ == leftover_.size()) std::string().swap(leftover_), pos_ = 0;
      return n;
    }
    // Reached once the leftover is used up. A call does not join leftover and socket bytes, so a
    // short count is normal and does not mean the end.
    return stream_->Read(ctx, buf);
  }
  Result<void> Write(const Context& ctx, std::string_view data) override { return stream_->WriteAll(ctx, data); }
  void CloseWrite() override { stream_->CloseWrite(); }
  void Close() override { stream_->Close(); }

 private:
  std::shared_ptr<FdStream> stream_;
  std::string leftover_;
  std::size_t pos_ = 0;
};

struct IDReply {
  std::string id;
  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("Id", self.id);
  }
};

}  // namespace

// Dials a connection of its own, writes the request by hand and reads just the reply's header. On
// 101 or 200 the socket passes to the returned object; any other status becomes an ApiError
// carrying the body's text. The path must begin with '/', since it is placed right behind the
// version.
Result<std::unique_ptr<Hijacked>> Client::Hijack(const Context& ctx, std::string_view path_and_query,
                                                 std::optional<std::string> json_body) {
  auto v = Negotiate(ctx);
  if (!v) return Fail(v.error());
  auto conn = transport::Dial(ctx, socket_path_);
  if (!conn) return Fail(Wrap("docker: dial", conn.error()));
  // A call without a body still sends an empty JSON object, which keeps the Content-Type header
  // true; Content-Length is then 2.
  const std::string body = json_body ? *json_body : "{}";
  std::string req = "POST /v" + v->second + std::string(path_and_query) +
                    " HTTP/1.1\r\n"
                    "Host: docker\r\n"
                    "Content-Type: application/json\r\n"
                    "Connection: Upgrade\r\n"
                    "Upgrade: tcp\r\n"
                    "Content-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  auto& c = **conn;
  if (auto r = c.stream->WriteAll(ctx, req); !r) return Fail(Wrap("docker: write hijack request", r.error()));
  transport::SyncStream s{c.stream.get(), &ctx, std::nullopt};
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // the body, if any, is the stream itself
  boost::system::error_code ec;
  // May read beyond the header, because the socket delivers whatever has arrived. The surplus
  // stays in c.buffer and is already part of the stream or of the refusal's body.
  http::read_header(s, c.buffer, parser, ec);
  if (ec) return Fail(Wrap("docker: read hijack response", s.Explain(ec)));
  const unsigned status = parser.get().result_int();
  // The Engine answers 101 when it honours the Upgrade header and may answer 200 and still switch
  // to raw bytes, so both count as success.
  if (status == 101 || status == 200) {
    auto data = c.buffer.data();
    // Copied out because the buffer belongs to conn, which goes away on return, while the stream
    // is shared with the new object. Dropping these bytes would lose the start of the output.
    std::string leftover(static_cast<const char*>(data.data()), data.size());
    return std::unique_ptr<Hijacked>(new HijackedConn(c.stream, std::move(leftover)));
  }
  // A refusal: its body is whatever came with the header plus what follows,
  // up to the limit, unparsed.
  std::string message;
  {
    auto data = c.buffer.data();
    message.assign(static_cast<const char*>(data.data()), std::min(data.size(), kRefusalLimit));
  }
  while (message.size() < kRefusalLimit) {
    char buf[512];
    // Asks for no more than still fits: with 1900 bytes held, at most 148 are read, so the message
    // cannot pass the limit.
    auto n = c.stream->Read(ctx, std::span<char>(buf, std::min(sizeof(buf), kRefusalLimit - message.size())));
    // The end of the stream and a read error are treated alike: the status is known by now, and a
    // partial message is better than none.
    if (!n) break;
    message.append(buf, *n);
    if (auto len = parser.content_length(); len && message.size() >= *len) break;
  }
  // Bytes beyond the declared length are not part of the body: with a length of 30 and 35 bytes
  // held, the last 5 are cut.
  if (auto len = parser.content_length(); len && message.size() > *len) message.resize(*len);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return Fail(ApiError(status, std::move(message)));
}

// Asks for input as well as output, because the console and the stop command write to the
// container through this stream.
Result<std::unique_ptr<Hijacked>> Client::Attach(const Context& ctx, std::string_view id) {
  return Hijack(ctx, "/containers/" + EscapeSegment(id) + "/attach?stream=1&stdin=1&stdout=1&stderr=1", std::nullopt);
}

// Registers the command with the Engine and returns its identifier; nothing runs until StartExec
// is called with it.
Result<std::string> Client::CreateExec(const Context& ctx, std::string_view id, const ExecCreate& cfg) {
  std::string doc;
  json::Writer w(doc);
  w.BeginObject();
  w.Key("AttachStdin"), w.Bool(cfg.attach_stdin);
  w.Key("AttachStdout"), w.Bool(cfg.attach_stdout);
  w.Key("AttachStderr"), w.Bool(cfg.attach_stderr);
  w.Key("Tty"), w.Bool(cfg.tty);
  w.Key("Cmd");
  json::Write(w, cfg.cmd);
  // Empty settings are left out so that the container's own environment, directory and user apply.
  if (!cfg.env.empty()) w.Key("Env"), json::Write(w, cfg.env);
  if (!cfg.working_dir.empty()) w.Key("WorkingDir"), w.String(cfg.working_dir);
  if (!cfg.user.empty()) w.Key("User"), w.String(cfg.user);
  w.EndObject();
  auto reply = Do(ctx, "POST", "/containers/" + EscapeSegment(id) + "/exec", {}, doc);
  if (!reply) return Fail(reply.error());
  // Reads at most 1 MiB; the expected reply is one short object.
  auto text = ReadAll(ctx, **reply, 1 << 20);
  if (!text) return Fail(text.error());
  IDReply r;
  if (auto d = json::DecodeInto(*text, r); !d) return Fail(Wrap("docker: decode exec id", d.error()));
  return r.id;
}

// Pass the same tty value as to CreateExec, since it decides whether the output is raw or framed
// by stream. Detach is false so that the connection carries the command's input and output.
Result<std::unique_ptr<Hijacked>> Client::StartExec(const Context& ctx, std::string_view exec_id, bool tty) {
  return Hijack(ctx, "/exec/" + EscapeSegment(exec_id) + "/start",
                std::string("{\"Detach\":false,\"Tty\":") + (tty ? "true" : "false") + "}");
}

// The Engine takes height and width, the reverse of the parameter order here: 80 columns and 24
// rows become h=24 and w=80.
Result<void> Client::ResizeExec(const Context& ctx, std::string_view exec_id, std::uint16_t cols, std::uint16_t rows) {
  return Post(ctx, "/exec/" + EscapeSegment(exec_id) + "/resize",
              {{"h", {std::to_string(rows)}}, {"w", {std::to_string(cols)}}});
}

namespace {
struct ExecInspect {
  std::int64_t exit_code = 0;
  bool running = false;
  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("ExitCode", self.exit_code);
    v("Running", self.running);
  }
};
}  // namespace

// Returns what the Engine holds at this moment and does not wait. Call it after the exec has
// ended; before that, a 0 does not mean success.
Result<std::int64_t> Client::ExecExitCode(const Context& ctx, std::string_view exec_id) {
  ExecInspect e;
  if (auto r = GetJSON(ctx, "/exec/" + EscapeSegment(exec_id) + "/json", {}, e); !r) return Fail(r.error());
  return e.exit_code;
}

}  // namespace halvo::docker
