// Hand-made archives for extraction tests, and listings of archives the
// agent wrote, through the same libarchive the agent loads.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include <string>
#include <vector>

#include "files/libarchive.h"

namespace halvo::files::testing {

// Not a file type: a hard link entry, whose content is the name it links to.
inline constexpr unsigned kTestHardlink = 0;

struct TestEntry {
  std::string name;
  unsigned type = AE_IFREG;  // AE_IFREG, AE_IFDIR, AE_IFLNK, AE_IFIFO, kTestHardlink
  std::string content;       // a file's content, a link's target
  unsigned perm = 0644;
};

enum class TestFormat { kTar, kTarGz, kZip };

inline const Libarchive& La() {
  auto r = LoadLibarchive();
  if (!r) {
    ADD_FAILURE() << r.error().Message();
    std::abort();
  }
  return **r;
}

inline void WriteTestArchive(const std::string& path, TestFormat format, const std::vector<TestEntry>& entries) {
  const Libarchive& lib = La();
  struct archive* a = lib.archive_write_new();
  if (format == TestFormat::kZip) {
    lib.archive_write_set_format_zip(a);
  } else {
    lib.archive_write_set_format_pax_restricted(a);
    if (format == TestFormat::kTarGz) lib.archive_write_add_filter_gzip(a);
  }
  // archive_write_open_filename is not in the agent's table; a small file
  // callback does the same.
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  lib.archive_write_open(
      a, f, nullptr,
      [](struct archive*, void* file, const void* buf, size_t n) -> la_ssize_t {
        return static_cast<la_ssize_t>(std::fwrite(buf, 1, n, static_cast<FILE*>(file)));
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* ae = lib.archive_entry_new();
    lib.archive_entry_copy_pathname(ae, e.name.c_str());
    lib.archive_entry_set_filetype(ae, e.type == kTestHardlink ? AE_IFREG : e.type);
    lib.archive_entry_set_perm(ae, e.perm);
    if (e.type == AE_IFLNK) lib.archive_entry_copy_symlink(ae, e.content.c_str());
    if (e.type == kTestHardlink) lib.archive_entry_copy_hardlink(ae, e.content.c_str());
    lib.archive_entry_set_size(ae, e.type == AE_IFREG ? static_cast<la_int64_t>(e.content.size()) : 0);
    ASSERT_GE(lib.archive_write_header(a, ae), ARCHIVE_WARN) << lib.archive_error_string(a);
    if (e.type == AE_IFREG && !e.content.empty()) lib.archive_write_data(a, e.content.data(), e.content.size());
    lib.archive_entry_free(ae);
  }
  ASSERT_EQ(lib.archive_write_close(a), ARCHIVE_OK) << lib.archive_error_string(a);
  lib.archive_write_free(a);
  std::fclose(f);
}

struct Listed {
  std::string name;
  unsigned type;
  std::string link;
  std::string content;
};

// Every entry of a tar.gz or zip file, in archive order.
inline std::vector<Listed> ListArchive(const std::string& path, bool zip) {
  const Libarchive& lib = La();
  struct archive* a = lib.archive_read_new();
  if (zip) {
    lib.archive_read_support_format_zip_seekable(a);
  } else {
    lib.archive_read_support_format_tar(a);
    lib.archive_read_support_filter_gzip(a);
  }
  std::vector<Listed> out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (lib.archive_read_open_fd(a, fd, 65536) != ARCHIVE_OK) {
    ADD_FAILURE() << lib.archive_error_string(a);
  } else {
    archive_entry* e = nullptr;
    while (lib.archive_read_next_header(a, &e) == ARCHIVE_OK) {
      Listed l{lib.archive_entry_pathname(e), lib.archive_entry_filetype(e), "", ""};
      if (const char* s = lib.archive_entry_symlink(e)) l.link = s;
      char buf[4096];
      la_ssize_t n;
      while ((n = lib.archive_read_data(a, buf, sizeof buf)) > 0) l.content.append(buf, static_cast<std::size_t>(n));
      out.push_back(std::move(l));
    }
  }
  lib.archive_read_free(a);
  ::close(fd);
  return out;
}

}  // namespace halvo::files::testing
