// Real directories in /tmp for the file manager's tests.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/context.h"
#include "rpc/agent_stream.h"
#include "rpc/confinement.h"

namespace halvo::files::testing {

// A fresh directory, removed with everything in it at the end. Its path is
// real (no link in it), so confined paths resolve to what the test wrote.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = "/tmp/halvo-files-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = std::filesystem::canonical(tmpl).string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

inline void writeFile(const std::string& path, std::string_view content, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

inline mode_t modeOf(const std::string& path) {
  struct stat st{};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// A context confined to these roots (plain paths, no protection entries).
inline Context confined(const std::vector<std::string>& paths) {
  std::vector<protocol::FileRoot> roots;
  for (const auto& p : paths) roots.push_back(protocol::FileRoot{"", "", p, {}});
  return rpc::withConfinement(Context::Background(), roots);
}

inline Context confined(std::vector<protocol::FileRoot> roots) {
  return rpc::withConfinement(Context::Background(), roots);
}

// Collects what a stream handler sends.
class Recorder : public rpc::FrameSink {
 public:
  Result<void> Enqueue(const Context& ctx, protocol::Envelope env) override {
    if (auto err = ctx.Err()) return Fail(*err);
    std::lock_guard lock(mu_);
    frames_.push_back(std::move(env));
    return Ok();
  }
  std::vector<protocol::Envelope> frames() const {
    std::lock_guard lock(mu_);
    return frames_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<protocol::Envelope> frames_;
};

}  // namespace halvo::files::testing
