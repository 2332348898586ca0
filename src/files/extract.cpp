#include "files/extract.h"

#include <fmt/format.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <vector>

#include "core/quote.h"
#include "core/strings.h"
#include "files/fs_error.h"
#include "files/libarchive.h"
#include "files/path.h"
#include "files/place.h"
#include "files/tree_walk.h"

namespace halvo::files {
namespace {

constexpr std::size_t kBuffer = 256 * 1024;

const Error kErrTooManyEntries{"archive has too many entries"};
const Error kErrTooLarge{"archive exceeds the extraction size limit"};

enum class Kind { kZip, kTarGz, kTar };

std::optional<Kind> KindFromName(std::string_view name) {
  const std::string lower = ToLower(name);
  if (lower.ends_with(".zip")) return Kind::kZip;
  if (lower.ends_with(".tar.gz") || lower.ends_with(".tgz")) return Kind::kTarGz;
  if (lower.ends_with(".tar")) return Kind::kTar;
  return std::nullopt;
}

// A reader of one archive: libarchive over the archive's descriptor.
class Reader {
 public:
  Reader(const Libarchive& la, int fd, Kind kind, std::string path)
      : la(la), fd_(fd), kind_(kind), path_(std::move(path)) {}
  ~Reader() { Reset(); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // (Re)starts reading from the archive's first byte.
  Result<void> Open() {
    Reset();
    if (::lseek(fd_, 0, SEEK_SET) < 0) return Fail(SysErr("seek", path_, errno));
    a = la.archive_read_new();
    if (a == nullptr) return Fail(Error("archive: out of memory"));
    // Zip needs its central directory, read by seeking; tar is read strictly
    // in order.
    const bool ok = kind_ == Kind::kZip
                        ? la.archive_read_support_format_zip_seekable(a) == ARCHIVE_OK
                        : la.archive_read_support_format_tar(a) == ARCHIVE_OK &&
                              (kind_ == Kind::kTar || la.archive_read_support_filter_gzip(a) == ARCHIVE_OK);
    if (!ok || la.archive_read_open_fd(a, fd_, kBuffer) != ARCHIVE_OK) return Fail(la.Err(a, "open " + path_));
    return Ok();
  }

  // The next entry, nullptr at the end.
  Result<archive_entry*> Next() {
    archive_entry* e = nullptr;
    const int r = la.archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) return nullptr;
    if (r < ARCHIVE_WARN) return Fail(la.Err(a, "read " + path_));
    return e;
  }

  const Libarchive& la;
  struct archive* a = nullptr;

 private:
  void Reset() {
    if (a != nullptr) la.archive_read_free(a);
    a = nullptr;
  }
  int fd_;
  Kind kind_;
  std::string path_;
};

// The current entry's content.
class EntrySource : public ByteSource {
 public:
  EntrySource(Reader& r, std::string path) : r_(r), path_(std::move(path)) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    const la_ssize_t n = r_.la.archive_read_data(r_.a, buf.data(), buf.size());
    if (n < 0) return Fail(r_.la.Err(r_.a, "read " + path_));
    if (n == 0) return Fail(kErrEof);
    return static_cast<std::size_t>(n);
  }

 private:
  Reader& r_;
  std::string path_;
};

class TextSource : public ByteSource {
 public:
  explicit TextSource(std::string_view text) : text_(text) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    if (text_.empty()) return Fail(kErrEof);
    const std::size_t n = std::min(buf.size(), text_.size());
    std::copy_n(text_.data(), n, buf.data());
    text_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view text_;
};

// Creates or truncates name in dir (never through a link) and copies at
// most `remaining` bytes from src into it. Copying the whole remaining
// budget counts as exceeding it. Returns the bytes written.
Result<std::uint64_t> WriteLimited(const Context& ctx, int dir, const std::string& name, const std::string& path,
                                   ByteSource& src, mode_t mode, std::uint64_t remaining) {
  if (remaining == 0) return Fail(kErrTooLarge);
  // A FIFO already in the entry's place must not hold the extraction.
  auto file = OpenFile(dir, name, path, O_WRONLY | O_CREAT | O_TRUNC, false, mode);
  if (!file) return Fail(file.error());
  Fd* fd = &file->fd;
  std::string buf(kBuffer, '\0');
  std::uint64_t written = 0;
  while (written < remaining) {
    if (auto err = ctx.Err()) return Fail(*err);
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), remaining - written));
    auto n = src.Read(std::span<char>(buf.data(), want));
    if (!n) {
      if (Is(n.error(), kErrEof)) break;
      return Fail(n.error());
    }
    if (auto w = WriteAll(fd->Get(), std::string_view(buf.data(), *n), path); !w) return Fail(w.error());
    written += *n;
  }
  if (written == remaining) return Fail(kErrTooLarge);
  if (auto c = CloseChecked(std::move(*fd), path); !c) return Fail(c.error());
  return written;
}

// Places entries below one destination directory.
class Placer {
 public:
  Placer(const Context& ctx, Fd dest, std::string dest_path, std::uint64_t budget)
      : ctx_(ctx), dest_(std::move(dest)), dest_path_(std::move(dest_path)), budget_(budget) {}

  // The directory that will hold rel's last element (walked from the
  // destination without following links, missing ones made with
  // parent_mode), and that element.
  Result<std::pair<Fd, std::string>> ParentOf(const std::string& rel, mode_t parent_mode) {
    auto elems = SplitPath(rel == "." ? "" : rel);
    if (elems.empty()) {
      auto self = OpenAt(dest_.Get(), ".", dest_path_, O_PATH | O_DIRECTORY, false);
      if (!self) return Fail(self.error());
      return std::pair{std::move(*self), std::string(".")};
    }
    std::string last = elems.back();
    elems.pop_back();
    auto dir = OpenAt(dest_.Get(), ".", dest_path_, O_PATH | O_DIRECTORY, false);
    if (!dir) return Fail(dir.error());
    // Grown an element at a time: the elements of a cleaned entry name are
    // plain names, and one entry can be a hundred thousand levels deep.
    std::string at = dest_path_;
    for (const auto& e : elems) {
      if (auto err = ctx_.Err()) return Fail(*err);
      if (at.back() != '/') at += '/';
      at += e;
      auto next = OpenDirAt(dir->Get(), e, at, false, true, parent_mode);
      if (!next) return Fail(next.error());
      *dir = std::move(*next);
    }
    return std::pair{std::move(*dir), std::move(last)};
  }

  Result<void> File(const std::string& rel, ByteSource& src, mode_t perm) {
    auto parent = ParentOf(rel, 0755);
    if (!parent) return Fail(parent.error());
    const mode_t mode = (perm & 0777) != 0 ? (perm & 0777) : 0644;
    auto n = WriteLimited(ctx_, parent->first.Get(), parent->second, JoinPath(dest_path_, rel), src, mode, budget_);
    if (!n) return Fail(n.error());
    budget_ -= *n;
    return Ok();
  }

  Result<void> Dir(const std::string& rel, mode_t perm) {
    auto parent = ParentOf(rel, perm & 0777);
    if (!parent) return Fail(parent.error());
    auto d = OpenDirAt(parent->first.Get(), parent->second, JoinPath(dest_path_, rel), false, true, perm & 0777);
    if (!d) return Fail(d.error());
    return Ok();
  }

  Result<void> Symlink(const std::string& name, const std::string& rel, const std::string& target) {
    // The target is judged from the link's own directory as real
    // directories, which ParentOf then makes or meets (or fails on a link
    // in the way): so a refused link leaves no directories behind.
    std::vector<std::string> from = SplitPath(rel);
    if (!from.empty()) from.pop_back();
    if (!StaysInside(std::move(from), target, 0)) {
      return Fail(Error(fmt::format("symlink {} escapes the destination", Quote(name))));
    }
    auto parent = ParentOf(rel, 0755);
    if (!parent) return Fail(parent.error());
    // Whatever is in the way goes: a file, a link, or an empty directory
    // (an entry "d/" followed by a link "d"). A directory stays once a
    // link made here climbs with "..": that link was judged by the
    // directories being real, and one turned into a link could take its
    // ".." elsewhere. A failure shows as the link's own.
    const int dir = parent->first.Get();
    if (::unlinkat(dir, parent->second.c_str(), 0) != 0 && (errno == EISDIR || errno == EPERM) && !climbed_) {
      (void)::unlinkat(dir, parent->second.c_str(), AT_REMOVEDIR);
    }
    if (::symlinkat(target.c_str(), dir, parent->second.c_str()) != 0) {
      return Fail(Error::FromErrno(fmt::format("symlink {} {}", target, JoinPath(dest_path_, rel)), errno));
    }
    for (const auto& e : SplitPath(target)) climbed_ = climbed_ || e == "..";
    return Ok();
  }

 private:
  // Links that allow a hop through ".." are how a chain of harmless-looking
  // links leaves the destination: with d/up -> "..", e -> "d/up/.." names
  // the destination's parent although it reads as d. So a target is walked
  // against what the destination holds now, from the link's directory
  // (pos, relative to the destination):
  //  - ".." is allowed only while every element before it is a real
  //    directory. Those stay what they are for the rest of the extraction
  //    (an entry never replaces a directory), so its meaning is fixed.
  //  - After a link, a missing element or a file, ".." is refused: a later
  //    entry may put a link there and change where ".." goes. Elements going
  //    down stay inside, as every link in the destination leads inside.
  //  - A link met on the way must itself lead inside (it may predate the
  //    extraction); a chain longer than the kernel would follow is refused.
  bool StaysInside(std::vector<std::string> pos, std::string_view target, int depth) const {
    constexpr int kMaxLinkDepth = 40;
    if (target.empty() || depth > kMaxLinkDepth) return false;
    std::vector<std::string> elems;
    for (auto& e : SplitPath(target)) {
      if (e != ".") elems.push_back(std::move(e));
    }
    auto next = elems.begin();
    // pos as a path relative to the destination, each element followed by
    // "/": kept in step with pos rather than rebuilt for every element, as
    // pos can be a hundred thousand elements long.
    std::string at;
    for (const auto& p : pos) at += p + "/";
    if (target.front() == '/') {
      // An absolute target must spell out the destination itself first.
      pos.clear();
      at.clear();
      for (const auto& d : SplitPath(RelativeTo(dest_path_, "/"))) {
        if (next == elems.end() || *next != d) return false;
        ++next;
      }
    }
    bool fixed = true;  // every element of pos is a real directory
    for (; next != elems.end(); ++next) {
      const std::string& e = *next;
      if (e == "..") {
        if (!fixed) return false;
        if (pos.empty()) {
          if (dest_path_ == "/") continue;  // "/.." is "/"
          return false;
        }
        at.resize(at.size() - pos.back().size() - 1);
        pos.pop_back();
        continue;
      }
      if (!fixed) continue;
      const std::size_t here = at.size();
      at += e;
      struct stat st {};
      if (::fstatat(dest_.Get(), at.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode)) {
          at += '/';
          pos.emplace_back(e);
          continue;
        }
        if (S_ISLNK(st.st_mode)) {
          std::string link(PATH_MAX, '\0');
          const ssize_t n = ::readlinkat(dest_.Get(), at.c_str(), link.data(), link.size());
          if (n < 0) return false;
          link.resize(static_cast<std::size_t>(n));
          if (!StaysInside(pos, link, depth + 1)) return false;
        }
      }
      at.resize(here);
      fixed = false;
    }
    return true;
  }

  const Context& ctx_;
  Fd dest_;
  std::string dest_path_;
  std::uint64_t budget_;
  // Whether a link made so far has ".." in its target.
  bool climbed_ = false;
};

Result<void> ExtractTar(const Context& ctx, Reader& r, Placer& place) {
  if (auto o = r.Open(); !o) return o;
  std::size_t count = 0;
  for (;;) {
    if (auto err = ctx.Err()) return Fail(*err);
    auto e = r.Next();
    if (!e) return Fail(e.error());
    if (*e == nullptr) return Ok();
    if (++count > kMaxArchiveEntries) return Fail(kErrTooManyEntries);
    const char* raw = r.la.archive_entry_pathname(*e);
    const std::string name = raw != nullptr ? raw : "";
    auto rel = SafeJoin(name);
    if (!rel) return Fail(rel.error());
    const mode_t perm = r.la.archive_entry_perm(*e);
    Result<void> done = Ok();
    if (r.la.archive_entry_hardlink(*e) != nullptr) {
      continue;  // hard links are not recreated
    }
    switch (r.la.archive_entry_filetype(*e)) {
      case AE_IFREG: {
        EntrySource src(r, JoinPath("/", *rel));
        done = place.File(*rel, src, perm);
        break;
      }
      case AE_IFLNK: {
        const char* target = r.la.archive_entry_symlink(*e);
        done = place.Symlink(name, *rel, target != nullptr ? target : "");
        break;
      }
      case AE_IFDIR: done = place.Dir(*rel, perm); break;
      default: break;  // devices and pipes are not recreated
    }
    if (!done) return done;
  }
}

Result<void> ExtractZip(const Context& ctx, Reader& r, Placer& place) {
  // Count first: an archive with too many entries writes nothing.
  if (auto o = r.Open(); !o) return o;
  for (std::size_t count = 0;;) {
    auto e = r.Next();
    if (!e) return Fail(e.error());
    if (*e == nullptr) break;
    if (++count > kMaxArchiveEntries) return Fail(kErrTooManyEntries);
  }
  if (auto o = r.Open(); !o) return o;
  for (;;) {
    if (auto err = ctx.Err()) return Fail(*err);
    auto e = r.Next();
    if (!e) return Fail(e.error());
    if (*e == nullptr) return Ok();
    const char* raw = r.la.archive_entry_pathname(*e);
    const std::string name = raw != nullptr ? raw : "";
    auto rel = SafeJoin(name);
    if (!rel) return Fail(rel.error());
    const mode_t perm = r.la.archive_entry_perm(*e);
    Result<void> done = Ok();
    if (r.la.archive_entry_filetype(*e) == AE_IFDIR || name.ends_with('/')) {
      done = place.Dir(*rel, perm);
    } else if (r.la.archive_entry_filetype(*e) == AE_IFLNK) {
      // A zip link is unpacked as a file holding its target text.
      const char* target = r.la.archive_entry_symlink(*e);
      TextSource src(target != nullptr ? target : "");
      done = place.File(*rel, src, perm);
    } else {
      EntrySource src(r, JoinPath("/", *rel));
      done = place.File(*rel, src, perm);
    }
    if (!done) return done;
  }
}

}  // namespace

Result<std::string> SafeJoin(std::string_view name) {
  if (name.empty()) return Fail(Error("archive entry has an empty name"));
  const auto escapes = [&] {
    return Fail(Error(fmt::format("archive entry {} escapes the destination", Quote(name))));
  };
  if (name.front() == '/' || name.front() == '\\') return escapes();
  std::string rel = CleanPath(name);
  if (rel == ".." || rel.starts_with("../")) return escapes();
  if (static_cast<std::size_t>(std::count(rel.begin(), rel.end(), '/')) >= kMaxTreeDepth) {
    // The name itself can be a few hundred KiB: its start tells which one.
    constexpr std::size_t kShown = 64;
    return Fail(TooDeep(fmt::format("archive entry {}...", Quote(std::string_view(name).substr(0, kShown)))));
  }
  return rel;
}

Result<void> UnpackArchive(const Context& ctx, const CheckedPath& archive, const CheckedPath& dest,
                           std::uint64_t budget) {
  const std::string base = BaseName(archive.path);
  auto kind = KindFromName(base);
  if (!kind) return Fail(Error(fmt::format("unsupported archive format: {}", base)));
  auto la = LoadLibarchive();
  if (!la) return Fail(la.error());

  auto ap = OpenParent(archive);
  if (!ap) return Fail(ap.error());
  // A FIFO named like an archive is refused instead of waited on.
  auto afile = OpenFile(*ap, O_RDONLY);
  if (!afile) return Fail(afile.error());
  Fd* afd = &afile->fd;

  auto dp = OpenParent(dest, true);
  if (!dp) return Fail(dp.error());
  auto dfd = OpenDirAt(dp->dir.Get(), dp->name, dest.path, dp->follow, true);
  if (!dfd) return Fail(dfd.error());
  if (auto ok = ConfirmWithin(dfd->Get(), dest.root, dest.path); !ok) return ok;

  const ArchiveLocale utf8;
  Reader reader(**la, afd->Get(), *kind, archive.path);
  Placer placer(ctx, std::move(*dfd), dest.path, budget);
  return *kind == Kind::kZip ? ExtractZip(ctx, reader, placer) : ExtractTar(ctx, reader, placer);
}

Result<void> ExtractArchive(const Context& ctx, std::string_view path, std::string_view dest, std::uint64_t budget) {
  auto archive = CleanAbs(ctx, path);
  if (!archive) return std::unexpected(archive.error());
  auto checked_dest = CleanAbsWrite(ctx, dest.empty() ? DirName(archive->path) : std::string(dest));
  if (!checked_dest) return std::unexpected(checked_dest.error());
  return UnpackArchive(ctx, *archive, *checked_dest, budget);
}

}  // namespace halvo::files
