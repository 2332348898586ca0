// Which shell a host terminal starts, with which arguments and environment.
//
// The operator gets the shell they would get logging in on the host: the
// one configured for the agent, else the agent user's login shell, else
// $SHELL, else the first well-known shell that exists. Shells that exist
// only to refuse logins (nologin, false) are never chosen.
//
// Everything here reads the process environment or files and is safe to
// call from any thread (the environment is not changed after start-up).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace halvo::terminal {

// Tried in this order when no configured shell is usable.
inline const std::vector<std::string> kShellCandidates = {"/bin/bash",    "/usr/bin/bash", "/bin/zsh",
                                                          "/usr/bin/zsh", "/bin/ash",      "/bin/sh"};

// Where ResolveShell looks. ShellSourcesFromProcess() fills it from the
// agent's own environment and user; tests fill it by hand.
struct ShellSources {
  std::string configured;  // HALVO_AGENT_SHELL
  uid_t uid = 0;           // looked up in passwd_path
  std::string passwd_path = "/etc/passwd";
  std::string env_shell;  // SHELL
  std::vector<std::string> candidates = kShellCandidates;
};

ShellSources ShellSourcesFromProcess();

// The first usable of: the configured shell, the login shell of uid, the
// SHELL variable, the candidates; "/bin/sh" (untested) when none is.
std::string ResolveShell(const ShellSources& sources);
std::string ResolveShell();

// Whether path can serve as a shell: not one of the login-refusing shells
// (nor empty), exists (through symbolic links), is not a directory and has
// at least one execute bit. Whether this user may execute it is not tested.
bool UsableShell(const std::string& path);

// The login shell (seventh field, trimmed) of the line for uid in the
// passwd file, or empty when there is none or the file cannot be read.
std::string PasswdShell(uid_t uid, const std::string& passwd_path = "/etc/passwd");

// "-l" for shells known to take it (sh, ash, ksh, zsh, bash, dash), so the
// operator gets their login profile; nothing for any other shell.
std::vector<std::string> ShellArgs(std::string_view shell);

// The shell's environment: `base` ("NAME=value" entries), then TERM and
// SHELL, and HOME=/root when base has no non-empty HOME. When a name occurs
// more than once only its last entry is kept (at its first position), so
// the forced values hold whatever base says.
std::vector<std::string> ShellEnv(const std::vector<std::string>& base, const std::string& shell);

// The agent's own environment as "NAME=value" entries, without the
// secrets the agent holds (process::ChildEnvironment).
std::vector<std::string> ProcessEnv();

}  // namespace halvo::terminal
