#include "providers/plugin/manifest.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "platform/fd.h"

namespace halvo::plugin {
namespace fs = std::filesystem;

namespace {

// A manifest is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxManifest = 1 << 20;

// The manifest's text, or nothing when it cannot be read (no file, a
// directory, no permission): such an entry is not a plugin.
std::optional<std::string> ReadManifest(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxManifest) return text;  // fails to decode below, naming the entry
  }
}

}  // namespace

Result<void> Manifest::Validate() const {
  // The same rule as a runtime type; only the message differs.
  if (!runtime::Type(name).Validate()) return Fail(Error(fmt::format("name must match {}", kNamePattern)));
  if (auto r = runtime_type.Validate(); !r) return r;
  if (executable.empty()) return Fail(Error("executable is required"));
  return Ok();
}

fs::path PluginDir(const fs::path& data_dir) { return data_dir / "plugins"; }

Result<std::vector<Manifest>> Discover(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::vector<Manifest>{};
  std::vector<std::string> entries;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code tec;
    if (it->is_directory(tec)) entries.push_back(it->path().filename().string());
  }
  if (ec) {
    return Fail(Wrap(fmt::format("plugin: read {}", dir.string()), Error::FromErrno("open", ec.value())));
  }
  std::sort(entries.begin(), entries.end());

  std::vector<Manifest> out;
  for (const auto& entry : entries) {
    auto text = ReadManifest(dir / entry / "plugin.json");
    if (!text) continue;
    auto m = json::Decode<Manifest>(*text);
    if (!m) return Fail(Wrap(fmt::format("plugin: {}: invalid manifest", entry), m.error()));
    if (auto r = m->Validate(); !r) return Fail(Wrap(fmt::format("plugin: {}", entry), r.error()));
    if (!m->executable.starts_with('/')) m->executable = (dir / entry / m->executable).lexically_normal().string();
    out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace halvo::plugin
