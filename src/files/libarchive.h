// libarchive, loaded on first use.
//
// libarchive links compression and XML libraries that the agent never needs
// for tar, gzip and zip; mapping them at start-up would cost every idle
// agent resident memory. So the agent does not link libarchive: the first
// archive operation loads it with dlopen and takes the few functions it
// uses from this table. The headers only declare the types.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace halvo::files {

#define HALVO_LIBARCHIVE_FUNCTIONS(X)         \
  X(archive_errno)                            \
  X(archive_error_string)                     \
  X(archive_read_new)                         \
  X(archive_read_free)                        \
  X(archive_read_support_format_tar)          \
  X(archive_read_support_format_zip_seekable) \
  X(archive_read_support_filter_gzip)         \
  X(archive_read_open_fd)                     \
  X(archive_read_next_header)                 \
  X(archive_read_data)                        \
  X(archive_write_new)                        \
  X(archive_write_free)                       \
  X(archive_write_set_format_pax_restricted)  \
  X(archive_write_set_format_zip)             \
  X(archive_write_add_filter_gzip)            \
  X(archive_write_set_bytes_in_last_block)    \
  X(archive_write_open)                       \
  X(archive_write_header)                     \
  X(archive_write_data)                       \
  X(archive_write_close)                      \
  X(archive_entry_new)                        \
  X(archive_entry_free)                       \
  X(archive_entry_pathname)                   \
  X(archive_entry_filetype)                   \
  X(archive_entry_perm)                       \
  X(archive_entry_symlink)                    \
  X(archive_entry_hardlink)                   \
  X(archive_entry_copy_pathname)              \
  X(archive_entry_set_filetype)               \
  X(archive_entry_set_perm)                   \
  X(archive_entry_set_uid)                    \
  X(archive_entry_set_gid)                    \
  X(archive_entry_copy_uname)                 \
  X(archive_entry_copy_gname)                 \
  X(archive_entry_set_size)                   \
  X(archive_entry_set_mtime)                  \
  X(archive_entry_copy_symlink)               \
  X(archive_entry_copy_hardlink)              \
  X(archive_entry_set_rdevmajor)              \
  X(archive_entry_set_rdevminor)

struct Libarchive {
#define HALVO_LIBARCHIVE_MEMBER(name) decltype(&::name) name = nullptr;
  HALVO_LIBARCHIVE_FUNCTIONS(HALVO_LIBARCHIVE_MEMBER)
#undef HALVO_LIBARCHIVE_MEMBER

  // "<what>: <libarchive's message for a>".
  Error Err(struct archive* a, std::string_view what) const;
};

// While one lives, the calling thread's character type locale is UTF-8
// (C.UTF-8), whatever the process's is. libarchive converts entry names
// between the archive's charset and the current locale's: in the "C"
// locale the agent runs in, a zip entry flagged UTF-8 ("café.txt", as
// Python, Go and Java write it) could not be converted and came out with
// no name, and written names carried no UTF-8 mark. Names are bytes on
// disk and UTF-8 in archives, so UTF-8 is the locale to convert in. Only
// this thread changes; restored on destruction. Not movable.
class ArchiveLocale {
 public:
  ArchiveLocale();
  ~ArchiveLocale();
  ArchiveLocale(const ArchiveLocale&) = delete;
  ArchiveLocale& operator=(const ArchiveLocale&) = delete;

 private:
  locale_t saved_ = nullptr;
};

// The loaded table, the same one for the life of the process; loading
// happens once, the first time. Fails with "libarchive: <dlerror>" (install
// Debian's libarchive13) when the library or a function is missing.
// Thread-safe.
Result<const Libarchive*> LoadLibarchive();

}  // namespace halvo::files
