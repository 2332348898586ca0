// Params and control records of the terminal.open stream.
//
// Plain values; the JSON codec writes and reads them from Fields().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/time.h"

namespace halvo::protocol {

struct TerminalParams {
  // "host" for a shell on the host, or "runtime" for one inside the runtime
  // named by type and id.
  std::string target;
  std::string type;
  std::string id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  // A detached session to re-attach to; empty opens a new one.
  std::string session_id;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("target", self.target);
    v("type", self.type, json::kOmitempty);
    v("id", self.id, json::kOmitempty);
    v("cols", self.cols);
    v("rows", self.rows);
    v("sessionId", self.session_id, json::kOmitempty);
  }
  friend bool operator==(const TerminalParams&, const TerminalParams&) = default;
};

struct TerminalResize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("cols", self.cols);
    v("rows", self.rows);
  }
  friend bool operator==(const TerminalResize&, const TerminalResize&) = default;
};

// Payload of a "ctrl" frame of a terminal stream.
struct TerminalCtrl {
  // Absent when the frame is not a resize.
  std::optional<TerminalResize> resize;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("resize", self.resize, json::kOmitempty);
  }
  friend bool operator==(const TerminalCtrl&, const TerminalCtrl&) = default;
};

// One named terminal session, as "terminal.sessions" lists it.
struct TerminalSessionInfo {
  std::string id;
  // "host", or "runtime <type>/<id>".
  std::string target;
  Time started;
  // Whether a stream receives its output now.
  bool attached = false;
  // When the terminal last wrote something; absent when it never did.
  Time last_output;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("id", self.id);
    v("target", self.target);
    v("started", self.started);
    v("attached", self.attached);
    v("lastOutput", self.last_output, json::kOmitempty);
  }
  friend bool operator==(const TerminalSessionInfo&, const TerminalSessionInfo&) = default;
};

struct TerminalSessionsResult {
  std::vector<TerminalSessionInfo> sessions;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("sessions", self.sessions);
  }
  friend bool operator==(const TerminalSessionsResult&, const TerminalSessionsResult&) = default;
};

struct TerminalCloseParams {
  std::string id;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("id", self.id);
  }
  friend bool operator==(const TerminalCloseParams&, const TerminalCloseParams&) = default;
};

}  // namespace halvo::protocol
