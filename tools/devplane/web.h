// The web console's files: a fixed list of names, each mapped to one file
// of the console's directory (xterm.js in its node_modules). No part of a
// request's path ever becomes part of a file name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvo::devplane {

struct WebFile {
  std::string path;  // on disk
  std::string_view content_type;
};

// The file served at `target` (query ignored), or nothing when the target
// is not one of the console's. `web_dir` holds index.html and the rest.
std::optional<WebFile> FindWebFile(const std::string& web_dir, std::string_view target);

}  // namespace halvo::devplane
