/*
 * Turns compose's text output into runtime values and builds the argument lists for its commands,
 * without running anything itself. On the way in, the project list is decoded and described with a
 * mapped state, and ps output is cut into object lines from which running containers are picked.
 * On the way out, ComposeArgs yields a common prefix, and the stop, down and logs builders append
 * to it. That order matters, as compose takes the project options before the verb.
 */
#include "providers/compose/project.h"

#include <algorithm>
#include <cctype>

#include "core/json.h"
#include "core/strings.h"

namespace halvo::compose {
namespace {

bool Contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

}  // namespace

bool ValidProjectName(std::string_view name) {
  const auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // The empty check has to come first: front() and begin() + 1 below need at least one character.
  if (name.empty() || !lower_or_digit(name.front())) return false;
  return std::all_of(name.begin() + 1, name.end(), [&](char c) { return lower_or_digit(c) || c == '_' || c == '-'; });
}

runtime::State MapComposeStatus(std::string_view status) {
  const std::string s = ToLower(status);
  const bool stopped = Contains(s, "exited") || Contains(s, "stopped");
  // Mixed projects list several states, so the order of these tests decides: "running(1),
  // exited(1)" is degraded, "running(2)" is running, and "exited(1), created(1)" is created
  // because stopped is tested last.
  if (Contains(s, "running")) return stopped ? runtime::kStateDegraded : runtime::kStateRunning;
  if (Contains(s, "paused")) return runtime::kStatePaused;
  if (Contains(s, "restarting")) return runtime::kStateStarting;
  if (Contains(s, "created")) return runtime::kStateCreated;
  if (stopped) return runtime::kStateStopped;
  return runtime::kStateUnknown;
}

std::vector<std::string> SplitConfigFiles(std::string_view text) {
  std::vector<std::string> files;
  for (;;) {
    const auto comma = text.find(',');
    if (auto piece = TrimSpace(text.substr(0, comma)); !piece.empty()) files.emplace_back(piece);
    if (comma == std::string_view::npos) return files;
    text.remove_prefix(comma + 1);
  }
}

Result<std::vector<ListedProject>> ParseProjectList(std::string_view json_text) {
  return json::Decode<std::vector<ListedProject>>(json_text);
}

runtime::Descriptor Describe(const ListedProject& p) {
  runtime::Descriptor d;
  d.id = runtime::ID(p.name);
  d.type = kType;
  d.name = p.name;
  d.labels = {{"configFiles", p.config_files}};
  d.status.state = MapComposeStatus(p.status);
  d.status.health = runtime::kHealthUnknown;
  // Keeps the full text, since the mapped state loses the counts per container state.
  d.status.message = p.status;
  return d;
}

std::vector<std::string_view> PsObjectLines(std::string_view out) {
  // The views point into the caller's text, which must outlive them.
  std::vector<std::string_view> lines;
  out = TrimSpace(out);
  while (!out.empty()) {
    const auto nl = out.find('\n');
    if (auto line = TrimSpace(out.substr(0, nl)); line.starts_with('{')) lines.push_back(line);
    if (nl == std::string_view::npos) break;
    out.remove_prefix(nl + 1);
  }
  return lines;
}

std::vector<std::string> RunningContainerIDs(std::string_view out) {
  std::vector<std::string> ids;
  for (auto line : PsObjectLines(out)) {
    auto entry = json::Decode<ComposePsEntry>(line);
    if (entry && !entry->id.empty() && entry->state == "running") ids.push_back(entry->id);
  }
  return ids;
}

std::vector<std::string> ComposeArgs(const std::string& project, const std::vector<std::string>& files) {
  std::vector<std::string> args = {"compose", "-p", project};
  for (const auto& f : files) {
    args.emplace_back("-f");
    args.push_back(f);
  }
  return args;
}

std::vector<std::string> StopArgs(std::vector<std::string> prefix, const char* verb, Duration timeout) {
  prefix.emplace_back(verb);
  // A zero timeout adds no flag and leaves compose's own grace period. The cast drops fractions:
  // 2.9 s becomes "-t 2".
  if (timeout > Duration::zero()) {
    prefix.emplace_back("-t");
    prefix.push_back(std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
  }
  return prefix;
}

std::vector<std::string> DownArgs(std::vector<std::string> prefix, bool purge) {
  prefix.emplace_back("down");
  if (purge) prefix.emplace_back("--volumes");
  return prefix;
}

std::vector<std::string> LogsArgs(std::vector<std::string> prefix, const runtime::LogOptions& opts) {
  prefix.insert(prefix.end(), {"logs", "--no-color", "--tail", opts.tail > 0 ? std::to_string(opts.tail) : "200"});
  // After the verb, "-f" means follow; in ComposeArgs, before the verb, it names a compose file.
  if (opts.follow) prefix.emplace_back("-f");
  if (opts.timestamps) prefix.emplace_back("-t");
  return prefix;
}

}  // namespace halvo::compose
