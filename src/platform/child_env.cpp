#include "platform/child_env.h"

#include <algorithm>
#include <cctype>

#include "platform/config.h"

extern char** environ;

namespace halvo::process {
namespace {

bool IsProxyVariable(std::string_view name) {
  constexpr std::string_view kSuffix = "_proxy";
  if (name.size() < kSuffix.size()) return false;
  return std::equal(kSuffix.begin(), kSuffix.end(), name.end() - kSuffix.size(),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

std::string EnvName(std::string_view own) { return std::string(config::kEnvPrefix) + std::string(own); }

}  // namespace

std::string WithoutUserInfo(std::string_view url) {
  const std::size_t scheme = url.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  // The last "@" of the authority ends the user information: a password
  // may itself hold an unescaped "@".
  const std::size_t at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(at + 1));
}

std::vector<std::string> WithoutSecrets(const std::vector<std::string>& env) {
  static const std::string kToken = EnvName("AGENT_TOKEN");
  static const std::string kServerURL = EnvName("AGENT_SERVER_URL");
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& entry : env) {
    const std::size_t eq = entry.find('=');
    const std::string_view name = std::string_view(entry).substr(0, eq);
    if (name == kToken) continue;
    if (eq != std::string::npos && (name == kServerURL || IsProxyVariable(name))) {
      out.push_back(std::string(name) + "=" + WithoutUserInfo(std::string_view(entry).substr(eq + 1)));
      continue;
    }
    out.push_back(entry);
  }
  return out;
}

std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return WithoutSecrets(env);
}

}  // namespace halvo::process
