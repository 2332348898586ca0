// One WebSocket connection to the control plane.
//
// Each connection owns one I/O thread on which every socket operation runs:
// reads, writes, pings, timers. Other threads never touch the socket; they
// wake the writer (which pulls outbound messages from its source), ask for a
// ping, or close. Callbacks run on the I/O thread and must not block.
//
// Boost.Beast stays behind this interface so that only ws_connection.cpp
// compiles it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "net/proxy.h"

namespace halvo::net {

struct DialOptions {
  std::string url;            // ws:// or wss://
  std::string authorization;  // value of the Authorization request header
  std::string user_agent;
  std::size_t read_limit = 32 * 1024 * 1024;          // larger inbound messages fail the read
  Duration write_timeout = std::chrono::seconds(15);  // a write moving no byte for this long fails
  EnvLookup env = ProcessEnv();                       // proxy settings
};

class WsConnection {
 public:
  virtual ~WsConnection() = default;

  // Connects (through a proxy where the environment says so, over TLS to an
  // https:// proxy), performs the TLS handshake for wss (peer verified
  // against the system's trusted roots, or SSL_CERT_FILE/SSL_CERT_DIR, host
  // name checked, SNI sent) and the WebSocket handshake. An upgrade answered
  // with a redirect (301, 302, 303, 307, 308 with a Location) is dialled
  // again at the new URL, up to 10 times; the authorization goes along only
  // while the host stays the one of opts.url (and never from wss down to
  // ws). Gives up when ctx ends; the error then wraps ctx's. Error texts
  // never contain the authorization value or a proxy's password.
  static Result<std::unique_ptr<WsConnection>> Dial(const Context& ctx, const DialOptions& opts);

  // Before StartReading only: waits for one whole message (text or binary)
  // for at most timeout (zero or less: no limit) or until ctx ends. A
  // timeout also closes the connection.
  virtual Result<std::string> ReadOne(const Context& ctx, Duration timeout) = 0;

  struct ReadHandlers {
    // A whole inbound message, valid only during the call (it is read in
    // place, not copied). Return true to go on reading, false to stop (the
    // caller is about to close the connection).
    std::function<bool(std::string_view message)> on_message;
    // Reading failed (closed by either side, oversized message, ...);
    // called once, after which nothing more is read.
    std::function<void(const Error& err)> on_error;
    // A pong arrived.
    std::function<void()> on_pong;
  };
  // Starts the read loop on the I/O thread.
  virtual void StartReading(ReadHandlers handlers) = 0;
  // I/O thread only (from on_message or a timer): while held, no message is
  // delivered and the socket is not read, so that what the peer sends
  // waits in its socket and TCP slows it down. Takes effect at once, also
  // for the messages already read behind the one being delivered.
  virtual void HoldReading(bool hold) = 0;

  // Starts the writer: whenever woken it takes every message that is ready
  // from next, which writes one message into `out` (handed over empty, its
  // capacity kept from message to message) and returns false when there is
  // none. Each becomes one text message; what was ready together reaches
  // the socket in one write. A lone message goes at once. While a write is
  // slow the writer takes no more than a bounded batch, so that the peer's
  // pace holds back next's producers. A failed write, or one that moves no
  // byte for the write timeout, closes the connection. While the writer's
  // own frames (pongs) pile up behind a slow write, reading is held back
  // too: a peer that floods pings and does not read is pushed back.
  virtual void StartWriting(std::function<bool(std::string& out)> next) = 0;
  // Thread-safe: there may be something new for the writer.
  virtual void Wake() = 0;

  // Thread-safe: sends a ping; its pong is reported through on_pong.
  virtual void Ping() = 0;
  // I/O thread only: whether written bytes wait for the socket to take them
  // (a write in flight, or more gathered behind it), or the last ping waits
  // in the kernel behind bytes the peer has not acknowledged. A ping sent
  // meanwhile waits behind them, so its pong is late for the peer's pace,
  // not lost.
  virtual bool WriteBacklogged() const = 0;

  // Thread-safe: runs fn on the I/O thread after d, unless the connection
  // has been closed by then.
  virtual void After(Duration d, std::function<void()> fn) = 0;

  // Thread-safe: closes the socket at once, without a close handshake.
  // Pending operations fail; reading reports its error.
  virtual void Close() = 0;
};

}  // namespace halvo::net
