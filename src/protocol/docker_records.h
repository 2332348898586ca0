// Params of the Docker resource methods (docker.resource.list, .create,
// .remove and .prune). Their results belong to the Docker resource handlers.
//
// Plain values; the JSON codec writes and reads them from Fields().
#pragma once

#include <map>
#include <string>

#include "core/json.h"

namespace halvo::protocol {

struct DockerResourceParams {
  // "images", "volumes" or "networks".
  std::string kind;
  std::string id;
  bool force = false;
  std::string name;
  std::string driver;
  // Networks only: no outside connectivity.
  bool internal = false;
  std::map<std::string, std::string> labels;
  // Image creation: the reference to pull.
  std::string image;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("kind", self.kind);
    v("id", self.id, json::kOmitempty);
    v("force", self.force, json::kOmitempty);
    v("name", self.name, json::kOmitempty);
    v("driver", self.driver, json::kOmitempty);
    v("internal", self.internal, json::kOmitempty);
    v("labels", self.labels, json::kOmitempty);
    v("image", self.image, json::kOmitempty);
  }
  friend bool operator==(const DockerResourceParams&, const DockerResourceParams&) = default;
};

}  // namespace halvo::protocol
