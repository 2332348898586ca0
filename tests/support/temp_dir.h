// A fresh directory for one test, removed with everything in it when the
// test is done.
#pragma once

#include <filesystem>

namespace halvo::testsupport {

class TempDir {
 public:
  // Under the system's temporary directory, named after the process and a
  // counter, so that tests running side by side never share one.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace halvo::testsupport
