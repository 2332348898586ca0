#include "agent/connection_report.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <utility>

namespace halvo::agent {
namespace {

bool Has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// text without prefix, or nullopt when it does not start with it.
std::optional<std::string_view> After(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return std::nullopt;
  return text.substr(prefix.size());
}

// "what: rest" split at the first ": ".
std::pair<std::string_view, std::string_view> Head(std::string_view text) {
  const auto at = text.find(": ");
  if (at == std::string_view::npos) return {text, {}};
  return {text.substr(0, at), text.substr(at + 2)};
}

// The net module's dial failures: "lookup h: ...", "connect h:p: ...",
// "proxy connect: ...", "tls handshake with h: ...", "websocket handshake:
// ...", each perhaps behind "proxy <url>: ".
ConnectionReport ExplainDial(std::string_view text) {
  std::string via;
  if (auto rest = After(text, "proxy "); rest && !text.starts_with("proxy connect")) {
    auto [proxy, inner] = Head(*rest);
    via = fmt::format(" (through proxy {})", proxy);
    text = inner;
  }
  auto report = [&](std::string phase, std::string reason) {
    return ConnectionReport{std::move(phase), reason + via, false};
  };
  if (auto rest = After(text, "lookup ")) {
    auto [host, why] = Head(*rest);
    if (Has(why, "no answer")) return report("lookup", fmt::format("name lookup of {} timed out", host));
    return report("lookup", fmt::format("cannot resolve {} ({})", host, why));
  }
  if (auto rest = After(text, "connect ")) {
    auto [where, why] = Head(*rest);
    if (Has(why, "no answer")) {
      return report("connect", fmt::format("TCP connect to {} timed out (host down, or packets dropped)", where));
    }
    if (Has(why, "refused"))
      return report("connect", fmt::format("connection refused by {} (nothing listening)", where));
    if (Has(why, "unreachable") || Has(why, "No route")) {
      return report("connect", fmt::format("no route to {} ({})", where, why));
    }
    return report("connect", fmt::format("TCP connect to {} failed: {}", where, why));
  }
  if (auto rest = After(text, "proxy connect: ")) {
    return report("proxy", fmt::format("the proxy did not open a tunnel: {}", *rest));
  }
  if (auto rest = After(text, "tls handshake with ")) {
    auto [host, why] = Head(*rest);
    if (auto cert = After(why, "certificate not trusted: ")) {
      // The check's own reason, without the library's text in brackets.
      return report("tls",
                    fmt::format("TLS certificate of {} not trusted: {}", host, cert->substr(0, cert->find(" ("))));
    }
    if (Has(why, "does not speak TLS")) {
      return report("tls", "plain-text server spoken to with TLS (use ws:// or http://)");
    }
    if (Has(why, "no answer")) {
      return report("tls", fmt::format("{} accepted the connection and did not answer the TLS handshake", host));
    }
    return report("tls", fmt::format("TLS handshake with {} failed: {}", host, why));
  }
  if (auto rest = After(text, "websocket handshake: ")) {
    if (auto status = After(*rest, "bad status ")) {
      if (status->starts_with("401") || status->starts_with("403")) {
        return report("upgrade", fmt::format("{} (check HALVO_AGENT_TOKEN)", *status));
      }
      return report("upgrade", fmt::format("the server answered {}", *status));
    }
    if (Has(*rest, "accepted the connection and sent no answer")) {
      return report("upgrade", "the server accepted the connection and did not answer");
    }
    if (Has(*rest, "TLS server spoken to in plain text")) {
      return report("upgrade", "TLS server spoken to in plain text (use wss:// or https://)");
    }
    return report("upgrade", std::string(*rest));
  }
  if (text.starts_with("stopped after")) return report("upgrade", std::string(text));
  // ParseTarget's texts: the URL itself is wrong.
  return report("url", fmt::format("server URL not usable: {}", text));
}

}  // namespace

ConnectionReport ExplainSessionEnd(SessionStep step, const Error& why) {
  const std::string_view text = why.Message();
  switch (step) {
    case SessionStep::kDial:
      if (auto rest = After(text, "agent: bad server url: ")) {
        return ConnectionReport{"url", fmt::format("server URL not usable: {}", *rest), false};
      }
      return ExplainDial(After(text, "agent: dial: ").value_or(text));
    case SessionStep::kWelcome:
      if (Has(text, "i/o timeout")) return ConnectionReport{"welcome", "connected, but no welcome came", false};
      if (auto got = After(text, "agent: expected welcome, got ")) {
        return ConnectionReport{"welcome", fmt::format("the control plane sent {} instead of a welcome", *got), false};
      }
      if (auto rest = After(text, "agent: waiting for welcome: ")) {
        return ConnectionReport{"welcome", fmt::format("connection lost before the welcome: {}", *rest), false};
      }
      return ConnectionReport{"welcome", fmt::format("no usable welcome: {}", text), false};
    case SessionStep::kSession: break;
  }
  return ConnectionReport{"session", fmt::format("connection lost: {}", text), true};
}

std::string RetryingStatus(std::string_view url, const ConnectionReport& report, Duration retry_in) {
  const double seconds = std::chrono::duration<double>(retry_in).count();
  const long whole = std::max(1L, std::lround(seconds));
  return fmt::format("connecting to {} (last attempt: {}; retrying in {}s)", url, report.reason, whole);
}

}  // namespace halvo::agent
