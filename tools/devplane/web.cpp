/*
 * Resolves a request target by cutting its query, then scanning a compile-time table for an exact
 * match; the caller gets a path and content type, and the disk is not touched here.
 */
#include "web.h"

#include <array>

namespace halvo::devplane {
namespace {

struct Entry {
  std::string_view target;
  std::string_view file;  // below the console's directory
  std::string_view type;
};

constexpr std::string_view kHTML = "text/html; charset=utf-8";
constexpr std::string_view kCSS = "text/css; charset=utf-8";
constexpr std::string_view kJS = "text/javascript; charset=utf-8";

// A new console file needs an entry here, or its target finds nothing.
constexpr std::array kFiles{
    Entry{"/", "index.html", kHTML},
    Entry{"/index.html", "index.html", kHTML},
    Entry{"/console.css", "console.css", kCSS},
    Entry{"/api.js", "api.js", kJS},
    Entry{"/agents.js", "agents.js", kJS},
    Entry{"/chart.js", "chart.js", kJS},
    Entry{"/runtimes.js", "runtimes.js", kJS},
    Entry{"/logs.js", "logs.js", kJS},
    Entry{"/terminal.js", "terminal.js", kJS},
    Entry{"/files.js", "files.js", kJS},
    Entry{"/main.js", "main.js", kJS},
    // xterm.js, as scripts/setup installs it from the lock file (npm ci).
    Entry{"/xterm/xterm.js", "node_modules/@xterm/xterm/lib/xterm.js", kJS},
    Entry{"/xterm/xterm.css", "node_modules/@xterm/xterm/css/xterm.css", kCSS},
    Entry{"/xterm/addon-fit.js", "node_modules/@xterm/addon-fit/lib/addon-fit.js", kJS},
};

}  // namespace

std::optional<WebFile> FindWebFile(const std::string& web_dir, std::string_view target) {
  // Without a '?', find gives npos and substr keeps the whole target; "/?a=1" becomes "/" and so
  // index.html.
  target = target.substr(0, target.find('?'));
  for (const auto& e : kFiles) {
    if (e.target != target) continue;
    // The type may stay a view because it points at a string literal; the path is built fresh and
    // owned by the result.
    return WebFile{web_dir + "/" + std::string(e.file), e.type};
  }
  return std::nullopt;
}

}  // namespace halvo::devplane
