#include "support/process_state.h"

#include <string>

#include <fmt/format.h>

#include "support/read_file.h"

namespace halvo::testsupport {

bool Running(pid_t pid) {
  // The state follows the name in parentheses, which may hold anything.
  const std::string stat = ReadFile(fmt::format("/proc/{}/stat", pid));
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

}  // namespace halvo::testsupport
