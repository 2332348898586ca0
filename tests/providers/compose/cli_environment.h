// The variables that pick the Engine the docker command line talks to,
// set for one test and restored after it.
#pragma once

#include <stdlib.h>

#include <array>
#include <optional>
#include <string>

namespace halvo::compose::testing {

class CliEnvironment {
 public:
  CliEnvironment() {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (const char* v = ::getenv(kNames[i])) saved_[i] = v;
      ::unsetenv(kNames[i]);
    }
  }
  ~CliEnvironment() {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (saved_[i]) {
        ::setenv(kNames[i], saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(kNames[i]);
      }
    }
  }
  CliEnvironment(const CliEnvironment&) = delete;
  CliEnvironment& operator=(const CliEnvironment&) = delete;

  // An empty value unsets the variable.
  static void Set(const char* name, const std::string& value) {
    if (value.empty()) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value.c_str(), 1);
    }
  }

 private:
  static constexpr std::array<const char*, 3> kNames = {"DOCKER_HOST", "DOCKER_CONTEXT", "DOCKER_CONFIG"};
  std::array<std::optional<std::string>, 3> saved_;
};

}  // namespace halvo::compose::testing
