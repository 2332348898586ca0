#include "socket.h"

#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <functional>
#include <future>
#include <thread>

#include "method_body.h"
#include "pump.h"

namespace halvo::devplane {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

std::string CloseWith(std::string code, std::string message) {
  protocol::Envelope env;
  env.type = protocol::kTypeStream;
  env.op = protocol::kOpClose;
  env.error = protocol::Error{std::move(code), std::move(message)};
  return protocol::EncodeEnvelope(env);
}

}  // namespace

void ServeSocket(tcp::socket& sock, const beast::http::request<beast::http::string_body>& req,
                 controlplane::AgentConn& agent) {
  beast::error_code ec;
  // The WebSocket runs on an event loop of its own, so that reading the
  // client and writing the agent's frames can overlap on one stream.
  asio::io_context io;
  const auto protocol = sock.local_endpoint(ec).protocol();
  if (ec) return;
  const auto fd = sock.release(ec);
  if (ec) return;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  // A terminal may sit idle for long: pings, which browsers answer, keep the
  // idle timeout from closing it while the browser is there.
  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
  timeouts.keep_alive_pings = true;
  ws.set_option(timeouts);
  ws.accept(req, ec);
  if (ec) return;
  ws.text(true);

  beast::flat_buffer rbuf;
  ws.read(rbuf, ec);
  if (ec) return;
  auto body = json::Decode<MethodBody>(beast::buffers_to_string(rbuf.data()));
  rbuf.consume(rbuf.size());
  std::optional<std::string> refusal;
  if (!body) {
    refusal = CloseWith("invalid", "first message: " + body.error().Message());
  } else if (body->method.empty()) {
    refusal = CloseWith("invalid", "method is required");
  }
  std::optional<std::string> id;
  if (!refusal) {
    auto opened = agent.OpenStream(body->method, body->params, body->roots);
    if (opened) {
      id = *opened;
    } else {
      refusal = CloseWith("unavailable", opened.error().Message());
    }
  }
  if (refusal) {
    ws.write(asio::buffer(*refusal), ec);
    if (!ec) ws.close(websocket::close_code::normal, ec);
    return;
  }

  StreamPump pump(agent, *id);
  // Client messages are read as they come; a close from the client or a
  // failed read ends the reading.
  std::function<void()> read_next = [&] {
    ws.async_read(rbuf, [&](beast::error_code rec, std::size_t) {
      if (rec) {
        pump.ClientGone();
        return;
      }
      const std::string text = beast::buffers_to_string(rbuf.data());
      rbuf.consume(rbuf.size());
      if (pump.FromClient(text)) read_next();
    });
  };
  read_next();

  // Agent frames are written from the pump's thread, one at a time, each
  // waiting for its write to finish: a slow browser slows the stream down
  // instead of piling frames up here.
  auto work = asio::make_work_guard(io);
  std::thread frames([&] {
    pump.ToClient([&](const std::string& text) {
      std::promise<bool> done;
      auto written = done.get_future();
      asio::post(io, [&] {
        ws.async_write(asio::buffer(text), [&](beast::error_code wec, std::size_t) { done.set_value(!wec); });
      });
      return written.get();
    });
    asio::post(io, [&] { ws.async_close(websocket::close_code::normal, [](beast::error_code) {}); });
    work.reset();
  });
  io.run();
  frames.join();
}

}  // namespace halvo::devplane
