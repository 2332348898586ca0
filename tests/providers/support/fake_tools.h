// Fake host tools for provider tests: small shell programs put first on
// PATH that record how they were called and answer what a test set up.
//
// A fake records each call as its arguments, one per line, followed by a
// line "--end--", in "<dir>/calls". It answers a call from the files
// "<dir>/<key>.out" (standard output), "<key>.err" (standard error) and
// "<key>.status" (exit status, default 0), where the key is picked by the
// fake's own script from its arguments.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace halvo::testsupport {

class FakeTools {
 public:
  FakeTools() {
    char tmpl[] = "/tmp/halvo-fake-tools.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    ::setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
  }
  ~FakeTools() {
    ::setenv("PATH", old_path_.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  const std::string& Dir() const { return dir_; }
  // PATH as it was before the fakes, to find the real tools.
  const std::string& OldPath() const { return old_path_; }

  // Installs program `name` whose answer key is computed by `key_script`
  // (shell code that sets $key from "$@").
  void Install(const std::string& name, const std::string& key_script) {
    Write(name,
          "#!/bin/sh\n"
          "d='" +
              dir_ +
              "'\n"
              "{ printf '%s\\n' \"$@\"; echo --end--; } >> \"$d/calls\"\n" +
              key_script +
              "\n[ -f \"$d/$key.err\" ] && cat \"$d/$key.err\" >&2\n"
              "[ -f \"$d/$key.out\" ] && cat \"$d/$key.out\"\n"
              "[ -f \"$d/$key.status\" ] && exit \"$(cat \"$d/$key.status\")\"\n"
              "exit 0\n",
          0755);
  }

  // Sets the answer for `key`.
  void Answer(const std::string& key, const std::string& out, const std::string& err = "", int status = 0) {
    Write(key + ".out", out, 0644);
    Write(key + ".err", err, 0644);
    Write(key + ".status", std::to_string(status) + "\n", 0644);
  }

  void Write(const std::string& name, const std::string& text, mode_t mode) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
  }

  // Every recorded call, in order.
  std::vector<std::vector<std::string>> Calls() const {
    std::vector<std::vector<std::string>> calls;
    std::ifstream in(dir_ + "/calls");
    std::vector<std::string> cur;
    for (std::string line; std::getline(in, line);) {
      if (line == "--end--") {
        calls.push_back(std::move(cur));
        cur.clear();
      } else {
        cur.push_back(line);
      }
    }
    return calls;
  }
  std::vector<std::string> LastCall() const {
    auto calls = Calls();
    return calls.empty() ? std::vector<std::string>{} : calls.back();
  }
  void ClearCalls() { std::filesystem::remove(dir_ + "/calls"); }

 private:
  std::string dir_;
  std::string old_path_;
};

}  // namespace halvo::testsupport
