#include "terminal/shell.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unordered_map>

#include "core/strings.h"
#include "platform/child_env.h"

namespace halvo::terminal {
namespace {

constexpr std::array<std::string_view, 4> kRefusingShells = {"", "/usr/sbin/nologin", "/sbin/nologin", "/bin/false"};
constexpr std::array<std::string_view, 6> kLoginShellNames = {"sh", "ash", "ksh", "zsh", "bash", "dash"};

// A passwd line is short; one this long is not a passwd file.
constexpr std::size_t kMaxPasswdLine = 64 * 1024;

// Unset and empty variables both come back as an empty string, which UsableShell refuses.
std::string EnvOr(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Without a '=' find gives npos, so the whole entry counts as the name.
std::string_view NameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

ShellSources ShellSourcesFromProcess() {
  ShellSources s;
  s.configured = EnvOr("HALVO_AGENT_SHELL");
  s.uid = getuid();
  s.env_shell = EnvOr("SHELL");
  return s;
}

std::string ResolveShell(const ShellSources& sources) {
  if (UsableShell(sources.configured)) return sources.configured;
  if (auto login = PasswdShell(sources.uid, sources.passwd_path); UsableShell(login)) return login;
  if (UsableShell(sources.env_shell)) return sources.env_shell;
  for (const auto& candidate : sources.candidates) {
    if (UsableShell(candidate)) return candidate;
  }
  return "/bin/sh";
}

std::string ResolveShell() { return ResolveShell(ShellSourcesFromProcess()); }

bool UsableShell(const std::string& path) {
  for (auto refused : kRefusingShells) {
    if (path == refused) return false;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return false;
  return (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::string PasswdShell(uid_t uid, const std::string& passwd_path) {
  std::ifstream in(passwd_path);
  if (!in) return {};
  const std::string want = std::to_string(uid);
  std::string line;
  while (std::getline(in, line)) {
    // Ends the search for good: a matching line further down is not looked for.
    if (line.size() > kMaxPasswdLine) return {};
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string_view> fields;
    std::string_view rest = line;
    // Empty fields are kept, so positions hold: "op:x:1000:1000::/home/op:/bin/zsh" gives seven,
    // with "1000" at index 2 and "/bin/zsh" at 6.
    for (;;) {
      const auto colon = rest.find(':');
      fields.push_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    // The first match decides, even if its shell is empty. The fields are views into line, hence
    // the copy.
    if (fields.size() >= 7 && fields[2] == want) return std::string(TrimSpace(fields[6]));
  }
  return {};
}

std::vector<std::string> ShellArgs(std::string_view shell) {
  const auto slash = shell.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? shell : shell.substr(slash + 1);
  for (auto login : kLoginShellNames) {
    if (name == login) return {"-l"};
  }
  return {};
}

std::vector<std::string> ShellEnv(const std::vector<std::string>& base, const std::string& shell) {
  std::vector<std::string> all = base;
  all.push_back("TERM=xterm-256color");
  all.push_back("SHELL=" + shell);
  // The last HOME entry is the one that counts, as below.
  bool has_home = false;
  for (const auto& e : base) {
    // Assigned, not or-ed: "HOME=/a" followed by "HOME=" ends as false, and /root is added.
    if (NameOf(e) == "HOME") has_home = e.size() > std::string_view("HOME=").size();
  }
  if (!has_home) all.push_back("HOME=/root");

  // glibc's getenv takes the first entry of a name; keep one per name so
  // that the later (forced) values are the ones the shell sees.
  std::vector<std::string> out;
  std::unordered_map<std::string, std::size_t> at;
  for (auto& e : all) {
    // For a new name this stores the index its entry is about to get; for a repeated one it keeps
    // the old index. With base "TERM=dumb", "A=1", the forced TERM overwrites slot 0. The key is a
    // copy because e is moved from below.
    auto [it, fresh] = at.try_emplace(std::string(NameOf(e)), out.size());
    if (fresh) {
      out.push_back(std::move(e));
    } else {
      out[it->second] = std::move(e);
    }
  }
  return out;
}

std::vector<std::string> ProcessEnv() { return process::ChildEnvironment(); }

}  // namespace halvo::terminal
