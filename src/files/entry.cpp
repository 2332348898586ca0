/*
 * Turns stat facts into the text, time and flags shown for a directory entry; MakeEntry takes its
 * mode text from ModeString.
 */
#include "files/entry.h"

#include <time.h>

namespace halvo::files {

std::string ModeString(mode_t mode) {
  std::string s;
  // Types are compared whole because their values share bits: S_IFBLK contains the bit of S_IFDIR.
  const auto type = mode & S_IFMT;
  if (type == S_IFDIR) s += 'd';
  if (type == S_IFLNK) s += 'L';
  if (type == S_IFBLK || type == S_IFCHR) s += 'D';
  if (type == S_IFIFO) s += 'p';
  if (type == S_IFSOCK) s += 'S';
  if (mode & S_ISUID) s += 'u';
  if (mode & S_ISGID) s += 'g';
  if (type == S_IFCHR) s += 'c';
  if (mode & S_ISVTX) s += 't';
  // Any letter replaces the dash: a regular file with mode 04755 reads "urwxr-xr-x".
  if (s.empty()) s += '-';
  static constexpr char kRwx[] = "rwxrwxrwx";
  // The mask moves from owner read down to others' execute: 0640 gives "rw-r-----".
  for (int i = 0; i < 9; ++i) s += (mode & (0400 >> i)) ? kRwx[i] : '-';
  return s;
}

Entry MakeEntry(const std::string& name, const std::string& path, const struct stat& st) {
  Entry e;
  e.name = name;
  e.path = path;
  e.size = st.st_size;
  e.mode = ModeString(st.st_mode);
  struct tm local {};
  const time_t secs = st.st_mtim.tv_sec;
  // Yields the zone offset in force at the modification time, not the current one.
  localtime_r(&secs, &local);
  e.mod_time = Time::FromUnix(st.st_mtim.tv_sec, static_cast<std::int32_t>(st.st_mtim.tv_nsec),
                              static_cast<std::int32_t>(local.tm_gmtoff));
  e.is_dir = S_ISDIR(st.st_mode);
  e.is_symlink = S_ISLNK(st.st_mode);
  return e;
}

}  // namespace halvo::files
