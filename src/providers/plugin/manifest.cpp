#include "providers/plugin/manifest.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "platform/small_file.h"

namespace halvo::plugin {
namespace fs = std::filesystem;

namespace {

// A manifest is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxManifest = 1 << 20;

// The manifest's text, or nothing when it cannot be read (no file, a
// directory, a FIFO or device, no permission): such an entry is not a
// plugin. A file over the bound comes back cut, and fails to decode
// below, naming the entry.
std::optional<std::string> ReadManifest(const fs::path& path) {
  auto text = ReadSmallFile(path, kMaxManifest);
  if (!text) return std::nullopt;
  return std::move(*text);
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
