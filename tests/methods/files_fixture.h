// What the file manager's method tests share: the file fixtures of the
// files tests, a request context carrying roots as the session attaches
// them, and a recorder of the frames a stream handler sends.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "files/fixture.h"
#include "methods/recording_sink.h"
#include "protocol/envelope.h"
#include "rpc/agent_stream.h"
#include "rpc/confinement.h"

namespace halvo::methods::testing {

using files::testing::Exists;
using files::testing::ModeOf;
using files::testing::ReadTestFile;
using files::testing::TempDir;
using files::testing::WithoutWaitingOn;
using files::testing::WriteTestFile;

// A request context granted these roots, as the session makes it.
inline Context Granted(std::vector<protocol::FileRoot> roots) {
  return rpc::WithConfinement(Context::Background(), roots);
}

inline Context Granted(const std::vector<std::string>& paths) {
  std::vector<protocol::FileRoot> roots;
  for (const auto& p : paths) roots.push_back(protocol::FileRoot{"", "", p, {}});
  return Granted(std::move(roots));
}

}  // namespace halvo::methods::testing
