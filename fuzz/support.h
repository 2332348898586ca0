// What the fuzz targets share: a property check that stops the run with the
// input saved, a scratch directory per process, and memory-backed streams.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/utf8.h"
#include "platform/fd.h"

namespace halvo::fuzz {

// A property failed: libFuzzer saves the input when the process aborts.
[[noreturn]] inline void Violated(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property violated: %s\n", file, line, what);
  std::abort();
}

#define FUZZ_CHECK(cond) ((cond) ? static_cast<void>(0) : ::halvo::fuzz::Violated(#cond, __FILE__, __LINE__))

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline bool ValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto r = utf8::Decode(s, i);
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

// One directory under the system's temporary directory for this process,
// removed when it exits. Targets that write files work below it and empty
// it between inputs.
inline const std::filesystem::path& ScratchDir() {
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "halvo-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    std::filesystem::path made(tmpl);
    static const std::filesystem::path removed_at_exit = made;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(removed_at_exit, ec);
    });
    return made;
  }();
  return dir;
}

// A fresh, empty directory below ScratchDir().
inline std::filesystem::path EmptyDir(std::string_view name) {
  auto dir = ScratchDir() / name;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir);
  return dir;
}

inline void WriteFile(const std::filesystem::path& path, std::string_view data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f) != data.size()) std::abort();
  std::fclose(f);
}

// An FdStream that reads data and then reaches its end: an anonymous
// in-memory file, which is always ready, so nothing ever waits.
inline std::unique_ptr<FdStream> MemoryStream(std::string_view data) {
  Fd fd(::memfd_create("halvo-fuzz", MFD_CLOEXEC));
  if (!fd) std::abort();
  for (std::size_t off = 0; off < data.size();) {
    const ssize_t n = ::write(fd.Get(), data.data() + off, data.size() - off);
    if (n <= 0) std::abort();
    off += static_cast<std::size_t>(n);
  }
  if (::lseek(fd.Get(), 0, SEEK_SET) != 0) std::abort();
  auto stream = FdStream::Open(std::move(fd));
  if (!stream) std::abort();
  return std::move(*stream);
}

}  // namespace halvo::fuzz
