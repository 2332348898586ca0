#include "platform/config.h"

#include <cstdlib>
#include <vector>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "core/quote.h"
#include "core/strings.h"

namespace halvo::config {
namespace {

constexpr std::string_view kServerURL = "AGENT_SERVER_URL";
constexpr std::string_view kToken = "AGENT_TOKEN";
constexpr std::string_view kHeartbeatInterval = "AGENT_HEARTBEAT_INTERVAL";
constexpr std::string_view kDataDir = "AGENT_DATA_DIR";
constexpr std::string_view kLogLevel = "AGENT_LOG_LEVEL";
constexpr std::string_view kLogFormat = "AGENT_LOG_FORMAT";
constexpr std::string_view kDeny = "AGENT_DENY";
constexpr std::string_view kFileRoots = "AGENT_FILE_ROOTS";

std::vector<std::string> SplitList(std::string_view text, char sep) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  for (;;) {
    const auto at = text.find(sep);
    out.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

std::string EnvName(std::string_view name) { return fmt::format("{}{}", kEnvPrefix, name); }

Result<void> ValidateServerUrl(const std::string& url) {
  if (url.empty()) {
    return Fail(Error("agent server url must not be empty (HALVO_AGENT_SERVER_URL)"));
  }
  // A reference rather than an absolute URI, so that a text without a
  // scheme ("example.com") is reported as a scheme problem, which is what
  // the operator has to fix, instead of an opaque syntax error.
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) {
    return Fail(Error(fmt::format("agent server url: parse {}: {}", Quote(url), parsed.error().message())));
  }
  // Boost keeps the scheme as written; schemes are case-insensitive.
  const std::string scheme = ToLower(parsed->scheme());
  if (scheme != "ws" && scheme != "wss" && scheme != "http" && scheme != "https") {
    return Fail(Error(fmt::format("agent server url {}: scheme must be http(s) or ws(s)", Quote(url))));
  }
  return Ok();
}

}  // namespace

Result<void> Log::Validate() const {
  if (level != "debug" && level != "info" && level != "warn" && level != "error") {
    return Fail(Error(fmt::format("log level {}: must be debug, info, warn or error", Quote(level))));
  }
  if (format != "json" && format != "text") {
    return Fail(Error(fmt::format("log format {}: must be json or text", Quote(format))));
  }
  return Ok();
}

bool Policy::Denies(std::string_view family) const {
  for (const auto& d : deny) {
    if (d == family) return true;
  }
  return false;
}

Result<void> Policy::Validate() const {
  for (const auto& d : deny) {
    bool known = false;
    for (auto family : kDenyFamilies) known = known || d == family;
    if (d.starts_with(kDenyPluginPrefix) && d.size() > kDenyPluginPrefix.size()) known = true;
    if (!known) {
      return Fail(
          Error(fmt::format("deny {}: must be terminals, console, exec, create, files, files.write, update or "
                            "plugin:<runtime type> (HALVO_AGENT_DENY)",
                            Quote(d))));
    }
  }
  for (const auto& root : file_roots) {
    if (!root.starts_with('/') || root.find('\0') != std::string::npos) {
      return Fail(Error(fmt::format("file root {}: must be an absolute path (HALVO_AGENT_FILE_ROOTS)", Quote(root))));
    }
  }
  return Ok();
}

Result<void> Agent::Validate() const {
  if (auto r = ValidateServerUrl(server_url); !r) return r;
  if (heartbeat_interval < kMinHeartbeatInterval) {
    return Fail(Error("heartbeat interval must be at least 1s"));
  }
  if (auto r = log.Validate(); !r) return r;
  return policy.Validate();
}

Result<Agent> AgentFromLookup(const Lookup& lookup) {
  Agent cfg;
  std::vector<Error> errs;

  auto get = [&](std::string_view name, std::string fallback) {
    std::optional<std::string> v = lookup(EnvName(name));
    return v ? std::move(*v) : std::move(fallback);
  };

  cfg.server_url = get(kServerURL, "");
  cfg.token = get(kToken, "");
  if (std::optional<std::string> text = lookup(EnvName(kHeartbeatInterval))) {
    // A bad value is collected rather than returned at once, so that every
    // unparsable variable would be reported together; the field keeps its
    // default meanwhile.
    if (auto d = ParseDuration(*text)) {
      cfg.heartbeat_interval = *d;
    } else {
      errs.push_back(Wrap(EnvName(kHeartbeatInterval), d.error()));
    }
  }
  cfg.data_dir = get(kDataDir, std::string(kDefaultDataDir));
  cfg.log.level = get(kLogLevel, "info");
  cfg.log.format = get(kLogFormat, "json");
  // Lists: blanks around an entry are the operator's layout, not part of
  // the name; an empty entry (",,", a trailing ",") is nothing.
  for (auto& d : SplitList(get(kDeny, ""), ',')) {
    const std::string name(TrimSpace(d));
    if (name.empty() || cfg.policy.Denies(name)) continue;
    cfg.policy.deny.push_back(name);
  }
  for (auto& root : SplitList(get(kFileRoots, ""), ':')) {
    if (root.empty()) continue;
    while (root.size() > 1 && root.ends_with('/')) root.pop_back();
    cfg.policy.file_roots.push_back(std::move(root));
  }

  if (errs.size() == 1) return Fail(errs.front());
  if (!errs.empty()) {
    std::string text;
    for (const Error& e : errs) {
      if (!text.empty()) text += '\n';
      text += e.Message();
    }
    return Fail(Error(std::move(text)));
  }
  if (auto r = cfg.Validate(); !r) return Fail(r.error());
  return cfg;
}

Result<Agent> AgentFromEnv() {
  return AgentFromLookup([](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
}

}  // namespace halvo::config
