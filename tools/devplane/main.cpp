// halvo-devplane: a control plane for developers. Agents connect to it as
// to the real one; a small HTTP API lets a person (curl) see them and send
// them requests and streams:
//
//   GET  /agents                  connected agents, newest last
//   POST /agents/{id}/call        {"method":..., "params":...} -> the resp envelope
//   POST /agents/{id}/stream      {"method":..., "params":...} -> one JSON line per
//                                 frame (chunked) until the close frame; with
//                                 "Upgrade: halvo-stream" the stream is two-way
//                                 (see twoWay), which `halvo-devplane term` uses
//
//   POST /agents/{id}/upload?path=P  the request body becomes the file P
//   GET  /agents/{id}/download?path=P the file P (a directory as .tar.gz)
//                                 (both take root=DIR, repeated, to confine the path)
//   GET  /agents/{id}/heartbeats  the agent's recent heartbeats, oldest first
//   GET  /agents/{id}/socket      a two-way stream over a WebSocket, for browsers
//   GET  /                        the web console (see web/)
//
// {id} may be "any": the most recently connected agent. A call or stream
// body may carry "roots", the file roots that confine it. Requests that do
// not name the API in their Host header, or that come from another site's
// pages, are refused (see guard.h).
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "controlplane/controlplane.h"
#include "core/json.h"
#include "core/time.h"
#include "guard.h"
#include "history.h"
#include "method_body.h"
#include "pump.h"
#include "socket.h"
#include "term.h"
#include "transfer.h"
#include "web.h"

namespace halvo::devplane {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr Duration kCallTimeout = std::chrono::seconds(60);
// How long a stream waits for its next frame before looking again whether
// the agent is still there.
constexpr Duration kFramePoll = std::chrono::seconds(5);
// Heartbeats kept per agent for the console's chart: two minutes at the
// shortest interval.
constexpr std::size_t kHeartbeatsKept = 120;
// Agents whose heartbeats are kept: a reconnecting agent comes back under a
// new id, and the windows of those gone must not pile up.
constexpr std::size_t kAgentsKept = 64;

std::mutex out_mu;

void Say(std::string_view line) {
  std::lock_guard lock(out_mu);
  std::cout << FormatRFC3339(Time::NowLocal()) << " " << line << std::endl;
}

struct Flags {
  std::string listen = "127.0.0.1:8080";
  std::string api = "127.0.0.1:8081";
  std::string token = "dev-token";
  std::int64_t heartbeat_seconds = 0;
  std::string tls_cert;
  std::string tls_key;
  std::string web = HALVO_DEVPLANE_WEB_DIR;
};

void Usage(std::ostream& out) {
  out << "usage: halvo-devplane [--listen ADDR:PORT] [--api ADDR:PORT] [--token TOKEN]\n"
         "                      [--heartbeat-seconds N] [--tls-cert PEM --tls-key PEM] [--web DIR]\n"
         "       halvo-devplane term --help   (a shell on an agent's host, through the API)\n"
         "  --listen             where agents connect (default 127.0.0.1:8080)\n"
         "  --api                the HTTP API (default 127.0.0.1:8081)\n"
         "  --token              the agents' bearer token (default $HALVO_DEVPLANE_TOKEN or dev-token)\n"
         "  --heartbeat-seconds  what the welcome asks for (default 0: the agent's own interval)\n"
         "  --web                the web console's files (default " HALVO_DEVPLANE_WEB_DIR ")\n";
}

std::optional<Flags> ParseFlags(int argc, char** argv) {
  Flags f;
  if (const char* t = std::getenv("HALVO_DEVPLANE_TOKEN"); t != nullptr && *t != '\0') f.token = t;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      Usage(std::cout);
      std::exit(0);
    }
    if (i + 1 >= argc) return std::nullopt;
    const std::string value = argv[++i];
    if (arg == "--listen") {
      f.listen = value;
    } else if (arg == "--api") {
      f.api = value;
    } else if (arg == "--token") {
      f.token = value;
    } else if (arg == "--heartbeat-seconds") {
      try {
        f.heartbeat_seconds = std::stoll(value);
      } catch (...) {
        return std::nullopt;
      }
    } else if (arg == "--tls-cert") {
      f.tls_cert = value;
    } else if (arg == "--tls-key") {
      f.tls_key = value;
    } else if (arg == "--web") {
      f.web = value;
    } else {
      return std::nullopt;
    }
  }
  return f;
}

// "host:port" or "[v6]:port".
std::optional<std::pair<std::string, std::uint16_t>> SplitHostPort(const std::string& s) {
  const auto colon = s.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = s.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  try {
    const int port = std::stoi(s.substr(colon + 1));
    if (port < 0 || port > 65535) return std::nullopt;
    return std::pair{host, static_cast<std::uint16_t>(port)};
  } catch (...) {
    return std::nullopt;
  }
}

struct HeartbeatSummary {
  Time at;
  double cpu_percent = 0;
  double load1 = 0;
  std::uint64_t memory_used = 0;
  std::uint64_t memory_total = 0;
  std::uint64_t disk_used = 0;
  std::uint64_t disk_total = 0;
  std::uint64_t uptime_seconds = 0;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("at", self.at);
    v("cpuPercent", self.cpu_percent);
    v("load1", self.load1);
    v("memoryUsed", self.memory_used);
    v("memoryTotal", self.memory_total);
    v("diskUsed", self.disk_used);
    v("diskTotal", self.disk_total);
    v("uptimeSeconds", self.uptime_seconds);
  }
};

struct AgentSummary {
  std::string id;
  std::string hostname;
  std::string agent_version;
  Time connected_at;
  std::optional<HeartbeatSummary> last_heartbeat;
  // The hello as the agent sent it.
  protocol::HostInfo info;
  std::vector<protocol::ProviderInfo> providers;
  std::vector<std::string> features;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("id", self.id);
    v("hostname", self.hostname);
    v("agentVersion", self.agent_version);
    v("connectedAt", self.connected_at);
    v("lastHeartbeat", self.last_heartbeat);
    v("info", self.info);
    v("providers", self.providers);
    v("features", self.features);
  }
};

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

Response Reply(unsigned version, http::status status, std::string body) {
  Response res{status, version};
  res.set(http::field::content_type, "application/json");
  res.keep_alive(false);
  res.body() = std::move(body);
  if (!res.body().empty() && res.body().back() != '\n') res.body() += '\n';
  res.prepare_payload();
  return res;
}

Response Reply(const Request& req, http::status status, std::string body) {
  return Reply(req.version(), status, std::move(body));
}

Response ErrorReply(unsigned version, http::status status, std::string_view message) {
  return Reply(version, status, fmt::format("{{\"error\":{}}}", *json::Encode(std::string(message))));
}

Response ErrorReply(const Request& req, http::status status, std::string_view message) {
  return ErrorReply(req.version(), status, message);
}

class Server {
 public:
  Server(controlplane::ControlPlane& plane, const HeartbeatHistory& history, std::string web_dir)
      : plane_(plane), history_(history), web_dir_(std::move(web_dir)) {}

  void Serve(tcp::socket sock) {
    beast::flat_buffer buf;
    beast::error_code ec;
    // The header first: uploads and downloads stream their bodies.
    http::request_parser<http::empty_body> header;
    // An upload's body has no size limit; without this the parser refuses
    // a Content-Length over 1 MB before the route is even chosen.
    header.body_limit(boost::none);
    http::read_header(sock, buf, header, ec);
    if (ec) return;
    if (auto refusal = Refuse(sock, header.get())) {
      http::write(sock, ErrorReply(header.get().version(), http::status::forbidden, *refusal), ec);
      sock.shutdown(tcp::socket::shutdown_both, ec);
      return;
    }
    if (ServeTransfer(plane_, sock, buf, header)) {
      sock.shutdown(tcp::socket::shutdown_both, ec);
      return;
    }
    http::request_parser<http::string_body> whole{std::move(header)};
    http::read(sock, buf, whole, ec);
    if (ec) return;
    Request req = whole.release();
    Handle(sock, req);
    sock.shutdown(tcp::socket::shutdown_both, ec);
  }

 private:
  static std::optional<std::string> Refuse(tcp::socket& sock, const http::request_header<>& h) {
    beast::error_code ec;
    const auto local = sock.local_endpoint(ec);
    if (ec) return "connection is gone";
    const ApiAddress api{local.address().to_string(), local.port(), local.address().is_loopback()};
    std::optional<std::string_view> origin;
    if (auto it = h.find(http::field::origin); it != h.end()) origin = it->value();
    return RefuseRequest(api, h[http::field::host], origin);
  }

  std::shared_ptr<controlplane::AgentConn> find(const std::string& id) {
    auto agents = plane_.Agents();
    if (agents.empty()) return nullptr;
    if (id == "any") return agents.back();
    for (auto& a : agents) {
      if (a->ID() == id) return a;
    }
    return nullptr;
  }

  void Handle(tcp::socket& sock, const Request& req) {
    const std::string target(req.target());
    beast::error_code ec;
    if (auto file = FindWebFile(web_dir_, target)) {
      if (req.method() != http::verb::get) {
        http::write(sock, ErrorReply(req, http::status::method_not_allowed, "use GET"), ec);
        return;
      }
      http::write(sock, WebReply(req, *file), ec);
      return;
    }
    if (target == "/agents") {
      if (req.method() != http::verb::get) {
        http::write(sock, ErrorReply(req, http::status::method_not_allowed, "use GET"), ec);
        return;
      }
      http::write(sock, ListAgents(req), ec);
      return;
    }
    // /agents/{id}/{action}
    constexpr std::string_view kPrefix = "/agents/";
    const auto slash = target.rfind('/');
    if (!target.starts_with(kPrefix) || slash < kPrefix.size()) {
      http::write(sock, ErrorReply(req, http::status::not_found, "no such endpoint"), ec);
      return;
    }
    const std::string id = target.substr(kPrefix.size(), slash - kPrefix.size());
    const std::string action = target.substr(slash + 1);
    const bool get = action == "heartbeats" || action == "socket";
    if ((action != "call" && action != "stream" && !get) || id.empty()) {
      http::write(sock, ErrorReply(req, http::status::not_found, "no such endpoint"), ec);
      return;
    }
    if (req.method() != (get ? http::verb::get : http::verb::post)) {
      http::write(sock, ErrorReply(req, http::status::method_not_allowed, get ? "use GET" : "use POST"), ec);
      return;
    }
    if (action == "socket" && !websocket::is_upgrade(req)) {
      http::write(sock, ErrorReply(req, http::status::bad_request, "a WebSocket upgrade is required"), ec);
      return;
    }
    std::optional<MethodBody> body;
    if (!get) {
      auto decoded = json::Decode<MethodBody>(req.body());
      if (!decoded || decoded->method.empty()) {
        http::write(sock,
                    ErrorReply(req, http::status::bad_request,
                               decoded ? "method is required" : "body: " + decoded.error().Message()),
                    ec);
        return;
      }
      body = std::move(*decoded);
    }
    auto agent = find(id);
    if (!agent) {
      http::write(sock, ErrorReply(req, http::status::not_found, fmt::format("no connected agent {}", id)), ec);
      return;
    }
    if (action == "heartbeats") {
      http::write(sock, Heartbeats(req, *agent), ec);
    } else if (action == "socket") {
      ServeSocket(sock, req, *agent);
    } else if (action == "call") {
      Call(sock, req, *agent, *body);
    } else if (beast::iequals(req[http::field::upgrade], "halvo-stream")) {
      TwoWay(sock, req, *agent, *body);
    } else {
      Stream(sock, req, *agent, *body);
    }
  }

  static Response WebReply(const Request& req, const WebFile& file) {
    std::ifstream in(file.path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    if (!in) return ErrorReply(req, http::status::not_found, fmt::format("web console file {} is missing", file.path));
    Response res{http::status::ok, req.version()};
    res.set(http::field::content_type, file.content_type);
    res.set(http::field::cache_control, "no-cache");
    res.keep_alive(false);
    res.body() = std::move(content).str();
    res.prepare_payload();
    return res;
  }

  Response ListAgents(const Request& req) {
    std::vector<AgentSummary> out;
    for (const auto& a : plane_.Agents()) {
      const auto& hello = a->Hello();
      AgentSummary s{a->ID(), hello.info.hostname, hello.info.agent_version, a->ConnectedAt(),
                     {},      hello.info,          hello.providers,          hello.features};
      if (auto hb = a->LastHeartbeat()) {
        const auto& m = hb->first.metrics;
        s.last_heartbeat = HeartbeatSummary{hb->second,     m.cpu_percent, m.load1,      m.memory_used,
                                            m.memory_total, m.disk_used,   m.disk_total, m.uptime_seconds};
      }
      out.push_back(std::move(s));
    }
    auto text = json::Encode(out);
    if (!text) return ErrorReply(req, http::status::internal_server_error, text.error().Message());
    return Reply(req, http::status::ok, *text);
  }

  Response Heartbeats(const Request& req, controlplane::AgentConn& agent) {
    auto text = json::Encode(history_.Of(agent.ID()));
    if (!text) return ErrorReply(req, http::status::internal_server_error, text.error().Message());
    return Reply(req, http::status::ok, *text);
  }

  void Call(tcp::socket& sock, const Request& req, controlplane::AgentConn& agent, const MethodBody& body) {
    beast::error_code ec;
    auto resp = agent.Call(body.method, body.params, kCallTimeout, body.roots);
    if (!resp) {
      const auto status = agent.Closed() ? http::status::bad_gateway : http::status::gateway_timeout;
      http::write(sock, ErrorReply(req, status, resp.error().Message()), ec);
      return;
    }
    http::write(sock, Reply(req, http::status::ok, protocol::EncodeEnvelope(*resp)), ec);
  }

  void Stream(tcp::socket& sock, const Request& req, controlplane::AgentConn& agent, const MethodBody& body) {
    beast::error_code ec;
    auto id = agent.OpenStream(body.method, body.params, body.roots);
    if (!id) {
      http::write(sock, ErrorReply(req, http::status::bad_gateway, id.error().Message()), ec);
      return;
    }
    http::response<http::empty_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/x-ndjson");
    res.keep_alive(false);
    res.chunked(true);
    http::response_serializer<http::empty_body> sr{res};
    http::write_header(sock, sr, ec);
    if (ec) {
      (void)agent.CloseStream(*id);
      return;
    }
    for (;;) {
      auto frame = agent.NextFrame(*id, kFramePoll);
      if (!frame) {
        if (!agent.Closed()) continue;
        const std::string line = fmt::format("{{\"error\":{}}}\n", *json::Encode(std::string("agent disconnected")));
        asio::write(sock, http::make_chunk(asio::buffer(line)), ec);
        break;
      }
      const std::string line = protocol::EncodeEnvelope(*frame) + "\n";
      asio::write(sock, http::make_chunk(asio::buffer(line)), ec);
      if (ec) {
        // The client went away: the stream has nobody left to serve.
        (void)agent.CloseStream(*id);
        return;
      }
      if (frame->op == protocol::kOpClose) break;
    }
    asio::write(sock, http::make_chunk_last(), ec);
  }

  // A stream in both directions, for a person's terminal: after "101
  // Switching Protocols" each side writes one stream envelope per line (see
  // StreamPump). The client waits for the 101 before it writes.
  void TwoWay(tcp::socket& sock, const Request& req, controlplane::AgentConn& agent, const MethodBody& body) {
    beast::error_code ec;
    auto id = agent.OpenStream(body.method, body.params, body.roots);
    if (!id) {
      http::write(sock, ErrorReply(req, http::status::bad_gateway, id.error().Message()), ec);
      return;
    }
    http::response<http::empty_body> res{http::status::switching_protocols, req.version()};
    res.set(http::field::upgrade, "halvo-stream");
    res.set(http::field::connection, "Upgrade");
    http::write(sock, res, ec);
    if (ec) {
      (void)agent.CloseStream(*id);
      return;
    }
    StreamPump pump(agent, *id);
    // Plain system calls on the descriptor: one thread reads while this
    // one writes.
    const int fd = sock.native_handle();
    std::thread up([fd, &pump] {
      std::string pending;
      char buf[16 * 1024];
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
          const bool more = pump.FromClient(std::string_view(pending).substr(0, nl));
          pending.erase(0, nl + 1);
          if (!more) return;
        }
      }
      pump.ClientGone();
    });
    pump.ToClient([&sock](const std::string& text) {
      beast::error_code wec;
      asio::write(sock, std::array{asio::buffer(text), asio::buffer("\n", 1)}, wec);
      return !wec;
    });
    // Ends the reader's wait for the client.
    sock.shutdown(tcp::socket::shutdown_both, ec);
    up.join();
  }

  controlplane::ControlPlane& plane_;
  const HeartbeatHistory& history_;
  const std::string web_dir_;
};

int Run(int argc, char** argv) {
  auto flags = ParseFlags(argc, argv);
  if (!flags) {
    Usage(std::cerr);
    return 2;
  }
  auto listen = SplitHostPort(flags->listen);
  auto api = SplitHostPort(flags->api);
  if (!listen || !api) {
    std::cerr << "halvo-devplane: addresses are host:port\n";
    return 2;
  }

  controlplane::Options opts;
  opts.token = flags->token;
  opts.heartbeat_seconds = flags->heartbeat_seconds;
  opts.server_id = "halvo-devplane";
  opts.listen_address = listen->first;
  opts.port = listen->second;
  opts.tls_cert_file = flags->tls_cert;
  opts.tls_key_file = flags->tls_key;
  // Nobody drains heartbeats here; they are logged and summarised instead.
  opts.queue_heartbeats = false;
  opts.inbox_limit = 10000;
  opts.on_event = [](const std::string& line) { Say(line); };
  // Before the plane, which records into it until it goes.
  HeartbeatHistory history(kHeartbeatsKept, kAgentsKept);
  opts.on_heartbeat = [&history](const std::string& id, const protocol::Heartbeat& beat, Time at) {
    history.Record(id, beat, at);
  };
  auto plane = controlplane::ControlPlane::Start(opts);
  if (!plane) {
    std::cerr << "halvo-devplane: " << plane.error().Message() << "\n";
    return 1;
  }

  asio::io_context io;
  tcp::acceptor acceptor(io);
  beast::error_code ec;
  const auto addr = asio::ip::make_address(api->first, ec);
  if (!ec) {
    const tcp::endpoint ep(addr, api->second);
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    std::cerr << "halvo-devplane: api on " << flags->api << ": " << ec.message() << "\n";
    return 1;
  }
  // The token is echoed only while it is the well-known default; a real one
  // stays out of the output.
  Say(fmt::format("agents: HALVO_AGENT_SERVER_URL={} HALVO_AGENT_TOKEN={}", (*plane)->URL(),
                  flags->token == "dev-token" ? flags->token : "<the token given>"));
  Say(fmt::format("api: http://{}:{}/agents", api->first, acceptor.local_endpoint().port()));
  Say(fmt::format("web console: http://{}:{}/ (a development tool: keep it on loopback)", api->first,
                  acceptor.local_endpoint().port()));

  Server server(**plane, history, flags->web);
  for (;;) {
    tcp::socket sock(io);
    acceptor.accept(sock, ec);
    if (ec) continue;
    // One thread per API request: calls wait up to a minute and streams
    // for as long as they last.
    std::thread([&server, sock = std::move(sock)]() mutable { server.Serve(std::move(sock)); }).detach();
  }
}

}  // namespace
}  // namespace halvo::devplane

int main(int argc, char** argv) {
  // A stream client that goes away must not take the process down.
  signal(SIGPIPE, SIG_IGN);
  if (argc > 1 && std::string_view(argv[1]) == "term") return halvo::devplane::RunTerm(argc - 2, argv + 2);
  return halvo::devplane::Run(argc, argv);
}
