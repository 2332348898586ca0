#include "e2e/devplane.h"

#include <cstdlib>
#include <filesystem>

#include "core/duration.h"

namespace halvo::e2e {
namespace {

using namespace std::chrono_literals;

// The number after marker up to the next non-digit, as text.
std::string portAfter(const std::string& line, const std::string& marker) {
  const auto at = line.find(marker);
  if (at == std::string::npos) return "";
  const auto begin = at + marker.size();
  return line.substr(begin, line.find_first_not_of("0123456789", begin) - begin);
}

}  // namespace

Result<Devplane> Devplane::Start() {
  const char* build = std::getenv("HALVO_BUILD_DIR");
  if (build == nullptr) return Fail(Error("run through ctest (HALVO_BUILD_DIR)"));
  const std::string path = std::string(build) + "/tools/halvo-devplane";
  if (!std::filesystem::exists(path)) return Fail(Error(path + " is missing: build the halvo-devplane target"));
  auto child = testsupport::ChildProcess::Start(
      path, {"--listen", "127.0.0.1:0", "--api", "127.0.0.1:0", "--token", std::string(kToken)}, {});
  if (!child) return Fail(child.error());
  std::string agents_port, api_port;
  while (agents_port.empty() || api_port.empty()) {
    auto line = child->ReadLine(10s);
    if (!line) return Fail(line.error());
    if (auto p = portAfter(*line, "SERVER_URL=ws://127.0.0.1:"); !p.empty()) agents_port = p;
    if (auto p = portAfter(*line, "api: http://127.0.0.1:"); !p.empty()) api_port = p;
  }
  return Devplane{path, std::move(*child), "ws://127.0.0.1:" + agents_port, "127.0.0.1:" + api_port};
}

}  // namespace halvo::e2e
