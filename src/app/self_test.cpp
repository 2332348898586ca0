#include "app/self_test.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/version.h"
#include "update/update.h"

namespace halvo::app {

bool SelfTestRequested() {
  const char* v = std::getenv(std::string(update::kSelfTestVariable).c_str());
  return v != nullptr && std::string_view(v) == "1";
}

int AnswerSelfTest() {
  const std::string answer = version::Get().version + "\n";
  if (std::fwrite(answer.data(), 1, answer.size(), stdout) != answer.size()) return 1;
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace halvo::app
