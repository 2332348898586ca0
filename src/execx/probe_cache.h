// The last answer of a probe that runs a host tool, kept while nothing the
// answer depends on has changed.
//
// A heartbeat asks every provider whether it is available, and for Compose
// or systemd that means starting a command line ("docker compose version",
// "systemctl --version") that costs tens of milliseconds of CPU every beat
// although its answer only changes when the tool is installed, replaced or
// removed. The cache stamps the files a probe's answer depends on (the
// places the executable is looked up, the directories a tool loads plugins
// from) by device, inode, size, mode and change times, and probes afresh as
// soon as any stamp differs, so the answer is the one a fresh probe would
// give. A probe that did not finish (its time ran out) is never reused.
//
// Thread-safe; the probe itself runs outside the lock, so concurrent callers
// that find no usable answer may each probe once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvo::execx {

// What stat() tells of one path; a missing path stamps as missing, so its
// appearance counts as a change too.
struct FileStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  mode_t mode = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

std::vector<FileStamp> StampFiles(const std::vector<std::string>& paths);

// The files `name` would be run from: `name` itself when it holds a "/",
// else "<dir>/<name>" for every directory on the agent's PATH (an
// executable placed earlier on PATH changes what runs).
std::vector<std::string> CommandPaths(std::string_view name);

template <class Answer>
class ProbeCache {
 public:
  // What a probe gives: its answer, and whether it may be reused (false
  // when the probe was cut short and says nothing about the tool).
  struct Probed {
    Answer answer;
    bool reusable = true;
  };

  // `inputs` names the files the answer depends on; it is asked on every
  // Get, so a changed environment is seen too.
  explicit ProbeCache(std::function<std::vector<std::string>()> inputs) : inputs_(std::move(inputs)) {}

  Answer Get(const std::function<Probed()>& probe) {
    auto stamps = StampFiles(inputs_());
    {
      std::lock_guard lock(mu_);
      if (last_ && last_->first == stamps) return last_->second;
    }
    Probed fresh = probe();
    std::lock_guard lock(mu_);
    if (fresh.reusable) {
      last_.emplace(std::move(stamps), fresh.answer);
    } else {
      last_.reset();
    }
    return std::move(fresh.answer);
  }

 private:
  const std::function<std::vector<std::string>()> inputs_;
  std::mutex mu_;
  std::optional<std::pair<std::vector<FileStamp>, Answer>> last_;  // guarded by mu_
};

}  // namespace halvo::execx
