// What a person asks of an agent through the API: a method, its params and
// the file roots that confine it (none: not confined).
#pragma once

#include <string>
#include <vector>

#include "core/json.h"
#include "protocol/envelope.h"

namespace halvo::devplane {

struct MethodBody {
  std::string method;
  json::RawJson params;
  std::vector<protocol::FileRoot> roots;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("method", self.method);
    v("params", self.params);
    v("roots", self.roots, json::kOmitempty);
  }
};

}  // namespace halvo::devplane
