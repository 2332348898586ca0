// Real directories in /tmp for the file manager's tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "files/confinement.h"
#include "files/fs_error.h"
#include "support/read_file.h"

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
  const std::string& Path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

inline void WriteTestFile(const std::string& path, std::string_view content, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

// Named apart from files::ReadFile, which these tests call too.
inline std::string ReadTestFile(const std::string& path) { return testsupport::ReadFile(path); }

inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// A context confined to these roots (plain paths, no protection entries).
inline Context Confined(const std::vector<std::string>& paths) {
  std::vector<GrantedRoot> roots;
  for (const auto& p : paths) roots.push_back(GrantedRoot{p, {}});
  return WithGrantedRoots(Context::Background(), std::move(roots));
}

inline Context Confined(std::vector<GrantedRoot> roots) {
  return WithGrantedRoots(Context::Background(), std::move(roots));
}

// How an operation ended, for comparing: "ok", "refused: <text>" for a
// request turned down, else the failure's text.
template <class T>
std::string Outcome(const Result<T>& r) {
  if (r) return "ok";
  if (Is(r.error(), kErrRefused)) return "refused: " + r.error().Message();
  return r.error().Message();
}

// Runs op on a task of its own. Should it still be waiting after a few
// seconds (on the FIFO, as a regression would), the FIFO's other end is
// opened and closed again, which releases an open() waiting for either
// peer, so that the test fails instead of hanging.
inline std::string WithoutWaitingOn(const std::string& fifo, const std::function<std::string()>& op) {
  auto done = std::async(std::launch::async, op);
  if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "waited on the FIFO " << fifo;
    std::signal(SIGPIPE, SIG_IGN);  // a released writer must fail, not kill the tests
    const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::close(fd);
  }
  return done.get();
}

// The errno a failure carries (0 for success or a failure without one).
template <class T>
int ErrnoOf(const Result<T>& r) {
  return r ? 0 : r.error().Errno();
}

}  // namespace halvo::files::testing
