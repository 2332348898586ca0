// What the terminal tests share: a real shell chosen for predictable output,
// whether a process still exists, and polling for a condition.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "core/duration.h"
#include "support/eventually.h"

namespace halvo::terminal::testing {

using namespace std::chrono_literals;

// Host shells in these tests are /bin/sh with nothing from the developer's
// own profile: a prompt of "$ " only, and no history.
inline void UsePlainShell() {
  ASSERT_EQ(access("/bin/sh", X_OK), 0) << "the tests need /bin/sh (Debian package dash)";
  setenv("HALVO_AGENT_SHELL", "/bin/sh", 1);
  setenv("ENV", "", 1);
  setenv("PS1", "$ ", 1);
}

// Whether process pid still exists in any state, a zombie included.
inline bool ProcessExists(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

using testsupport::Eventually;

// The number after "marker" in text ("pid=1234" -> 1234), or -1.
inline pid_t NumberAfter(const std::string& text, const std::string& marker) {
  const auto at = text.find(marker);
  if (at == std::string::npos) return -1;
  return static_cast<pid_t>(std::atol(text.c_str() + at + marker.size()));
}

}  // namespace halvo::terminal::testing
