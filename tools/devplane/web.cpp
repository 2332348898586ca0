#include "web.h"

#include <array>

namespace halvo::devplane {
namespace {

// Debian's libjs-xterm.
constexpr std::string_view kXtermDir = "/usr/share/javascript/xterm";

struct Entry {
  std::string_view target;
  std::string_view file;
  bool system;  // from kXtermDir, not the console's directory
  std::string_view type;
};

constexpr std::string_view kHTML = "text/html; charset=utf-8";
constexpr std::string_view kCSS = "text/css; charset=utf-8";
constexpr std::string_view kJS = "text/javascript; charset=utf-8";

constexpr std::array kFiles{
    Entry{"/", "index.html", false, kHTML},
    Entry{"/index.html", "index.html", false, kHTML},
    Entry{"/console.css", "console.css", false, kCSS},
    Entry{"/api.js", "api.js", false, kJS},
    Entry{"/agents.js", "agents.js", false, kJS},
    Entry{"/chart.js", "chart.js", false, kJS},
    Entry{"/runtimes.js", "runtimes.js", false, kJS},
    Entry{"/logs.js", "logs.js", false, kJS},
    Entry{"/terminal.js", "terminal.js", false, kJS},
    Entry{"/files.js", "files.js", false, kJS},
    Entry{"/main.js", "main.js", false, kJS},
    Entry{"/xterm/xterm.js", "xterm.js", true, kJS},
    Entry{"/xterm/xterm.css", "xterm.css", true, kCSS},
};

}  // namespace

std::optional<WebFile> webFile(const std::string& web_dir, std::string_view target) {
  target = target.substr(0, target.find('?'));
  for (const auto& e : kFiles) {
    if (e.target != target) continue;
    const std::string dir = e.system ? std::string(kXtermDir) : web_dir;
    return WebFile{dir + "/" + std::string(e.file), e.type};
  }
  return std::nullopt;
}

}  // namespace halvo::devplane
