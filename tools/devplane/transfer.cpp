/*
 * Moves files over HTTP between a client and a connected agent, turning each request into one
 * stream on that agent. The entry point at the bottom matches the URL, picks the agent and runs an
 * upload or a download to its end on the calling thread. An upload passes the request body on as
 * data frames, then sends a ctrl frame and builds its answer from the agent's close frame. A
 * download goes the other way: a first frame with metadata becomes the response header, and data
 * frames become chunks. The file is never held whole here, only a piece or frame at a time.
 */
#include "transfer.h"

#include <fmt/format.h>

#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <string>
#include <vector>

#include "core/json.h"
#include "protocol/fs_records.h"

namespace halvo::devplane {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Limits the wait for one frame, not the whole transfer: the wait starts afresh with each
// NextFrame call, so a long download may run as long as frames keep coming.
constexpr Duration kFrameWait = std::chrono::seconds(60);
constexpr std::size_t kPiece = 256 * 1024;

// Decodes one query value: '+' becomes a space and "%2F" becomes "/". A '%' without two hex digits
// after it is kept as it stands, so "50%" stays "50%" and std::stoi never sees text it would throw
// on.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Every value of key in the query of target, decoded, in order.
std::vector<std::string> QueryValues(std::string_view target, std::string_view key) {
  std::vector<std::string> out;
  const auto q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    // A key without '=' is skipped, while "key=" gives an empty string. For "?root=/a&root=/b%20c"
    // the key "root" gives "/a" and "/b c". Keys are compared undecoded.
    if (pair.substr(0, eq) == key && eq != std::string_view::npos) out.push_back(PercentDecode(pair.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

// The first value of key in the query of target, or "".
std::string QueryValue(std::string_view target, std::string_view key) {
  auto all = QueryValues(target, key);
  return all.empty() ? "" : all.front();
}

// The file roots named by root=DIR in the query: the transfer may touch
// only paths within them (none named: not confined).
std::vector<protocol::FileRoot> QueryRoots(std::string_view target) {
  std::vector<protocol::FileRoot> roots;
  for (auto& dir : QueryValues(target, "root")) roots.push_back(protocol::FileRoot{{}, {}, std::move(dir), {}});
  return roots;
}

// Sends a complete JSON answer and marks the connection as not to be reused. prepare_payload must
// follow the body, since it derives Content-Length from it. A failed write is ignored: there is no
// one left to tell.
void Plain(tcp::socket& sock, unsigned version, http::status status, std::string body) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, "application/json");
  res.keep_alive(false);
  res.body() = std::move(body) + "\n";
  res.prepare_payload();
  beast::error_code ec;
  http::write(sock, res, ec);
}

std::string ErrorJson(std::string_view message) {
  return fmt::format("{{\"error\":{}}}", *json::Encode(std::string(message)));
}

// Waits for the stream's close frame, dropping anything else.
std::optional<protocol::Envelope> CloseOf(controlplane::AgentConn& agent, const std::string& id) {
  for (;;) {
    auto f = agent.NextFrame(id, kFrameWait);
    if (!f) return std::nullopt;
    if (f->op == protocol::kOpClose) return *f;
  }
}

// Needs the same buf the header was read with, as it may already hold the first bytes of the body.
// The header parser is moved from here and must not be used afterwards, which is why the version
// is taken first.
void Upload(controlplane::AgentConn& agent, tcp::socket& sock, beast::flat_buffer& buf,
            http::request_parser<http::empty_body>& header, const std::string& path,
            std::vector<protocol::FileRoot> roots) {
  const unsigned version = header.get().version();
  // Opened before the "100 Continue" below, so that a client waiting for it learns of a refusal
  // without sending its body.
  auto id = agent.OpenStream("fs.upload", *json::EncodeRaw(protocol::FSUploadParams{path, 0}), std::move(roots));
  if (!id) return Plain(sock, version, http::status::bad_gateway, ErrorJson(id.error().Message()));
  // curl asks before sending a large body and would otherwise wait a
  // second for this answer.
  if (beast::iequals(header.get()[http::field::expect], "100-continue")) {
    beast::error_code ec;
    asio::write(sock, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
    if (ec) {
      (void)agent.CloseStream(*id);
      return;
    }
  }
  http::request_parser<http::buffer_body> body{std::move(header)};
  // Beast's default limit would otherwise fail large uploads.
  body.body_limit(boost::none);
  std::string chunk(kPiece, '\0');
  beast::error_code ec;
  while (!body.is_done()) {
    body.get().body().data = chunk.data();
    body.get().body().size = chunk.size();
    http::read(sock, buf, body, ec);
    // need_buffer only says that the chunk is full while more body follows; the next round offers
    // the buffer again.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      // The client went away: the upload is abandoned.
      (void)agent.CloseStream(*id);
      return;
    }
    // The parser leaves in size the room it did not use. A body of 300 KiB gives 256 KiB in the
    // first round, then 44 KiB with 212 KiB left over.
    const std::size_t n = chunk.size() - body.get().body().size;
    if (n > 0 && !agent.SendData(*id, chunk.substr(0, n))) {
      // Part of the body did not reach the agent: it must not commit.
      (void)agent.CloseStream(*id);
      return Plain(sock, version, http::status::bad_gateway, ErrorJson("agent disconnected"));
    }
  }
  // Reached only when the parser has seen the whole body, so an upload cut short never sends this
  // frame. The outcome is known only from the close frame that follows.
  if (!agent.SendCtrl(*id, *json::EncodeRaw(protocol::FSUploadCtrl{true}))) {
    (void)agent.CloseStream(*id);
    return Plain(sock, version, http::status::bad_gateway, ErrorJson("agent disconnected"));
  }
  auto close = CloseOf(agent, *id);
  if (!close) return Plain(sock, version, http::status::gateway_timeout, ErrorJson("no answer from the agent"));
  if (close->error) return Plain(sock, version, http::status::bad_gateway, ErrorJson(close->error->Text()));
  Plain(sock, version, http::status::ok, fmt::format("{{\"uploaded\":{}}}", *json::Encode(path)));
}

void Download(controlplane::AgentConn& agent, tcp::socket& sock, unsigned version, const std::string& path,
              std::vector<protocol::FileRoot> roots) {
  auto id =
      agent.OpenStream("fs.download", *json::EncodeRaw(protocol::FSDownloadParams{path, {}, false}), std::move(roots));
  if (!id) return Plain(sock, version, http::status::bad_gateway, ErrorJson(id.error().Message()));
  // The first frame is awaited before any header is written, so that an early failure still gets a
  // proper HTTP status: 404 for the agent's "not_found", 502 for other closes, 504 for silence.
  auto first = agent.NextFrame(*id, kFrameWait);
  if (!first) return Plain(sock, version, http::status::gateway_timeout, ErrorJson("no answer from the agent"));
  if (first->op == protocol::kOpClose) {
    const auto status =
        first->error && first->error->code == "not_found" ? http::status::not_found : http::status::bad_gateway;
    return Plain(sock, version, status, ErrorJson(first->error ? first->error->Text() : "empty download"));
  }
  auto meta = protocol::Decode<protocol::FSDownloadMeta>(first->payload);
  http::response<http::empty_body> res{http::status::ok, version};
  res.set(http::field::content_type, "application/octet-stream");
  if (meta)
    res.set(http::field::content_disposition, fmt::format("attachment; filename={}", *json::Encode(meta->name)));
  res.keep_alive(false);
  res.chunked(true);
  http::response_serializer<http::empty_body> sr{res};
  beast::error_code ec;
  http::write_header(sock, sr, ec);
  for (;;) {
    auto f = agent.NextFrame(*id, kFrameWait);
    // A failure after the header has gone out can only be shown by cutting
    // the body short: no last chunk.
    if (!f || (f->op == protocol::kOpClose && f->error)) return;
    if (f->op == protocol::kOpClose) break;
    // An empty frame must not be written as a chunk, because a chunk of size zero ends the body.
    if (f->op != protocol::kOpData || f->data.data.empty()) continue;
    asio::write(sock, http::make_chunk(asio::buffer(f->data.data)), ec);
    if (ec) {
      (void)agent.CloseStream(*id);
      return;
    }
  }
  // Written only after a close without error; this is how the client knows that the file is
  // complete.
  asio::write(sock, http::make_chunk_last(), ec);
}

}  // namespace

// Returns false, with nothing written, when the target is not a transfer, leaving the request to
// the caller. True means that it was dealt with here, errors included.
bool ServeTransfer(controlplane::ControlPlane& plane, tcp::socket& sock, beast::flat_buffer& buf,
                   http::request_parser<http::empty_body>& header) {
  const std::string target(header.get().target());
  constexpr std::string_view kPrefix = "/agents/";
  const std::string_view path_part = std::string_view(target).substr(0, target.find('?'));
  const auto slash = path_part.rfind('/');
  // For "/agents/a1/upload" the last slash is at 10 and the id is the 2 characters from 8. In
  // "/agents/upload" the last slash is at 7, inside the prefix, so there is no id and no match.
  if (!path_part.starts_with(kPrefix) || slash < kPrefix.size()) return false;
  const std::string action(path_part.substr(slash + 1));
  if (action != "upload" && action != "download") return false;
  const std::string id(path_part.substr(kPrefix.size(), slash - kPrefix.size()));
  const unsigned version = header.get().version();
  const auto want = action == "upload" ? http::verb::post : http::verb::get;
  if (header.get().method() != want) {
    Plain(sock, version, http::status::method_not_allowed, ErrorJson(action == "upload" ? "use POST" : "use GET"));
    return true;
  }
  const std::string path = QueryValue(target, "path");
  if (path.empty()) {
    Plain(sock, version, http::status::bad_request, ErrorJson("path is required"));
    return true;
  }
  std::shared_ptr<controlplane::AgentConn> agent;
  auto agents = plane.Agents();
  for (auto& a : agents) {
    if (a->ID() == id) agent = a;
  }
  // "any" takes the last agent listed, even over one whose ID matched in the loop.
  if (id == "any" && !agents.empty()) agent = agents.back();
  if (!agent) {
    Plain(sock, version, http::status::not_found, ErrorJson(fmt::format("no connected agent {}", id)));
    return true;
  }
  if (action == "upload") {
    Upload(*agent, sock, buf, header, path, QueryRoots(target));
  } else {
    Download(*agent, sock, version, path, QueryRoots(target));
  }
  return true;
}

}  // namespace halvo::devplane
