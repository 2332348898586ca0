#include "files/pack.h"

#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <functional>
#include <map>
#include <memory>

#include "core/strings.h"
#include "files/fs_error.h"
#include "files/libarchive.h"
#include "files/path.h"
#include "files/place.h"
#include "files/tree_walk.h"

namespace halvo::files {
namespace {

constexpr std::size_t kBuffer = 256 * 1024;

// One file met by a walk: where it is and what it is.
struct Visit {
  std::string name;         // its name in the archive
  int dir;                  // the directory holding it
  const std::string& elem;  // its name in dir
  const std::string& path;  // its path on the host, for messages
  const struct stat& st;
};

using Visitor = std::function<Result<void>(const Visit&)>;

// Names what lies below a source in the archive: the source's base name,
// "/", and the path relative to the source.
class BelowSource : public TreeVisitor {
 public:
  BelowSource(const CheckedPath& source, const Visitor& visit)
      : base_(BaseName(source.path) + "/"), skip_(source.path == "/" ? 1 : source.path.size() + 1), visit_(visit) {}

  Result<void> Enter(const TreeEntry& e) override {
    return visit_(Visit{base_ + e.path.substr(skip_), e.dir, e.name, e.path, e.st});
  }
  Result<void> Leave(int, const std::string&, const std::string&) override { return Ok(); }

 private:
  const std::string base_;
  const std::size_t skip_;  // of a path on the host, before its relative part
  const Visitor& visit_;
};

// The source itself, then (for a directory) everything below it.
Result<void> WalkSource(const Context& ctx, const CheckedPath& source, const Visitor& visit) {
  auto parent = OpenParent(source);
  if (!parent) return Fail(parent.error());
  auto st = StatAt(parent->dir.Get(), parent->name, source.path);
  if (!st) return Fail(st.error());
  if (auto r = visit(Visit{BaseName(source.path), parent->dir.Get(), parent->name, source.path, *st}); !r) return r;
  if (!S_ISDIR(st->st_mode)) return Ok();
  auto top = OpenDirAt(parent->dir.Get(), parent->name, source.path, false);
  if (!top) return Fail(top.error());
  BelowSource below(source, visit);
  return WalkTree(ctx, top->Get(), source.path, below);
}

// An archive writer over a byte sink.
class Packer {
 public:
  // A constructor has no Result to return, so a failed allocation stays here as a null a_ until
  // Open reports it.
  Packer(const Libarchive& la, ByteSink& out) : la_(la), out_(out), a_(la.archive_write_new()) {}
  ~Packer() {
    // Freeing a writer that was not closed may still flush through Write, so the sink has to
    // outlive the packer.
    if (a_ != nullptr) la_.archive_write_free(a_);
  }
  Packer(const Packer&) = delete;
  Packer& operator=(const Packer&) = delete;

  // Must succeed before Add or Close is called. Format and filter are chosen first because
  // libarchive accepts them only before the archive is opened. The writer keeps this as its
  // callback argument, which is why a Packer cannot be copied.
  Result<void> Open(ArchiveFormat format) {
    if (a_ == nullptr) return Fail(Error("archive: out of memory"));
    format_ = format;
    const bool ok = format == ArchiveFormat::kZip ? la_.archive_write_set_format_zip(a_) == ARCHIVE_OK
                                                  : la_.archive_write_set_format_pax_restricted(a_) == ARCHIVE_OK &&
                                                        la_.archive_write_add_filter_gzip(a_) == ARCHIVE_OK;
    // The stream ends right after the last block: no padding to 10 KiB.
    if (!ok || la_.archive_write_set_bytes_in_last_block(a_, 1) != ARCHIVE_OK ||
        la_.archive_write_open(a_, this, nullptr, &Packer::Write, nullptr) != ARCHIVE_OK) {
      return Fail(Failure("archive: open"));
    }
    return Ok();
  }

  Result<void> Add(const Context& ctx, const Visit& v) {
    const auto type = v.st.st_mode & S_IFMT;
    if (format_ == ArchiveFormat::kZip && type == S_IFLNK) return Ok();
    // A tar header has no type for a socket; a zip entry takes it as an
    // empty file, like a device or a pipe.
    if (type == S_IFSOCK && format_ == ArchiveFormat::kTarGz)
      return Fail(Error(fmt::format("archive {}: sockets cannot be archived", v.path)));
    std::unique_ptr<archive_entry, decltype(la_.archive_entry_free)> e(la_.archive_entry_new(), la_.archive_entry_free);
    if (!e) return Fail(Error("archive: out of memory"));
    // A directory's name ends in a slash, as in "data/", the usual mark of a directory in both
    // formats.
    la_.archive_entry_copy_pathname(e.get(), (type == S_IFDIR ? v.name + "/" : v.name).c_str());
    // A zip entry is a file or a directory; devices and pipes go in as
    // empty files, as they carry no content in the tar form either.
    const bool zip_plain = format_ == ArchiveFormat::kZip && type != S_IFDIR;
    la_.archive_entry_set_filetype(e.get(), zip_plain ? AE_IFREG : type);
    la_.archive_entry_set_perm(e.get(), v.st.st_mode & 07777);
    la_.archive_entry_set_uid(e.get(), v.st.st_uid);
    la_.archive_entry_set_gid(e.get(), v.st.st_gid);
    if (format_ == ArchiveFormat::kTarGz) {
      la_.archive_entry_copy_uname(e.get(), UserName(v.st.st_uid).c_str());
      la_.archive_entry_copy_gname(e.get(), GroupName(v.st.st_gid).c_str());
    }
    la_.archive_entry_set_mtime(e.get(), v.st.st_mtim.tv_sec, 0);
    // Only regular files promise content. The stat size of a link is the length of its target
    // text, and passing it on would announce bytes that are never written.
    la_.archive_entry_set_size(e.get(), type == S_IFREG ? v.st.st_size : 0);
    if (type == S_IFCHR || type == S_IFBLK) {
      la_.archive_entry_set_rdevmajor(e.get(), major(v.st.st_rdev));
      la_.archive_entry_set_rdevminor(e.get(), minor(v.st.st_rdev));
    }
    Fd content;
    if (type == S_IFLNK) {
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlinkat(v.dir, v.elem.c_str(), target.data(), target.size());
      if (n < 0) return Fail(SysErr("readlink", v.path, errno));
      target.resize(static_cast<std::size_t>(n));
      la_.archive_entry_copy_symlink(e.get(), target.c_str());
    } else if (type == S_IFREG) {
      // Looked at as a regular file, but it may have been swapped since.
      auto file = OpenFile(v.dir, v.elem, v.path, O_RDONLY, false);
      if (!file) return Fail(file.error());
      content = std::move(file->fd);
    }
    // Libarchive's codes fall as they get worse: ARCHIVE_WARN is -20, ARCHIVE_FAILED -25. A
    // warning therefore still leaves a usable entry and passes, while anything lower stops the
    // archive.
    if (la_.archive_write_header(a_, e.get()) < ARCHIVE_WARN) return Fail(Failure("archive: write header"));
    // Copies the size from the walk's stat, not the size at opening, because the header just
    // written carries that number.
    if (content) return Copy(ctx, content.Get(), v.st.st_size, v.path);
    return Ok();
  }

  // Writes what ends the archive, such as the zip directory or the last gzip block, so it can fail
  // like any other write. The destructor could not report that, hence the separate call.
  Result<void> Close() {
    if (la_.archive_write_close(a_) != ARCHIVE_OK) return Fail(Failure("archive: close"));
    return Ok();
  }

 private:
  // Libarchive's write callback. It can signal failure only by a negative number, so the sink's
  // error is kept in sink_err_ for Failure to return. The first error wins, as later calls may
  // merely follow from it.
  static la_ssize_t Write(struct archive*, void* self, const void* buf, size_t len) {
    auto* p = static_cast<Packer*>(self);
    auto r = p->out_.Write(std::string_view(static_cast<const char*>(buf), len));
    if (!r) {
      if (!p->sink_err_) p->sink_err_ = r.error();
      return -1;
    }
    return static_cast<la_ssize_t>(len);
  }

  // The sink's own failure when writing failed, else libarchive's message.
  Error Failure(std::string_view what) const {
    if (sink_err_) return *sink_err_;
    return la_.Err(a_, what);
  }

  // Exactly the size the header promised: a file that grew meanwhile is cut,
  // one that shrank is padded by the writer.
  Result<void> Copy(const Context& ctx, int fd, off_t size, std::string_view path) {
    // Allocated at the first file with content and then reused for every later one.
    if (buf_.empty()) buf_.resize(kBuffer);
    off_t left = size;
    while (left > 0) {
      if (auto err = ctx.Err()) return Fail(*err);
      // Never asks for more than is left: a size of 600000 is read in at most 262144, 262144 and
      // 75712 bytes when reads come back full. Short reads just take more rounds, each of which
      // checks for cancellation.
      const ssize_t n = ::read(fd, buf_.data(), static_cast<std::size_t>(std::min<off_t>(left, kBuffer)));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(SysErr("read", path, errno));
      }
      // The file ended before its promised size; the remainder is left to the writer's padding.
      if (n == 0) break;
      if (la_.archive_write_data(a_, buf_.data(), static_cast<std::size_t>(n)) < 0) {
        return Fail(Failure(fmt::format("archive: write {}", path)));
      }
      left -= n;
    }
    return Ok();
  }

  // Looks each uid up once per archive. try_emplace inserts an empty name first, so an unknown
  // user is remembered as empty too and is not asked for again for every file. The reference stays
  // valid because std::map does not move its elements.
  const std::string& UserName(uid_t uid) {
    auto [it, fresh] = users_.try_emplace(uid);
    if (fresh) {
      struct passwd pw {};
      struct passwd* found = nullptr;
      char buf[4096];
      // pw_name points into buf, so it is copied into the map before buf goes out of scope.
      if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) it->second = pw.pw_name;
    }
    return it->second;
  }

  // Works as UserName does, with its own cache, as a uid and a gid of equal number are unrelated.
  const std::string& GroupName(gid_t gid) {
    auto [it, fresh] = groups_.try_emplace(gid);
    if (fresh) {
      struct group gr {};
      struct group* found = nullptr;
      char buf[4096];
      if (::getgrgid_r(gid, &gr, buf, sizeof buf, &found) == 0 && found != nullptr) it->second = gr.gr_name;
    }
    return it->second;
  }

  const Libarchive& la_;
  ByteSink& out_;
  struct archive* a_;
  ArchiveFormat format_ = ArchiveFormat::kTarGz;
  std::optional<Error> sink_err_;
  std::string buf_;
  std::map<uid_t, std::string> users_;
  std::map<gid_t, std::string> groups_;
};

// Writes to a descriptor it does not own; CreateArchive keeps the Fd open while the sink is in use
// and closes it itself to see the result.
class FdSinkPlain : public ByteSink {
 public:
  FdSinkPlain(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Result<std::size_t> Write(std::string_view data) override {
    if (auto r = WriteAll(fd_, data, path_); !r) return Fail(r.error());
    return data.size();
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

ArchiveFormat FormatFromName(std::string_view target) {
  // Shorter names cannot hold the suffix, and size() - 4 would wrap around. "a.ZIP" gives zip,
  // "zip" gives tar.gz.
  if (target.size() < 4) return ArchiveFormat::kTarGz;
  return ToLower(target.substr(target.size() - 4)) == ".zip" ? ArchiveFormat::kZip : ArchiveFormat::kTarGz;
}

Result<void> WriteArchive(const Context& ctx, const std::vector<CheckedPath>& sources, ArchiveFormat format,
                          ByteSink& out) {
  auto la = LoadLibarchive();
  if (!la) return Fail(la.error());
  const ArchiveLocale utf8;
  Packer packer(**la, out);
  if (auto r = packer.Open(format); !r) return r;
  for (const auto& src : sources) {
    if (auto r = WalkSource(ctx, src, [&](const Visit& v) { return packer.Add(ctx, v); }); !r) return r;
  }
  return packer.Close();
}

Result<void> CreateArchive(const Context& ctx, const std::vector<std::string>& paths, std::string_view target_path,
                           std::string_view format_name) {
  if (paths.empty()) return Fail(Refusal("no source paths"));
  // The target and every source are checked before the file is created, so a refused path leaves
  // nothing on disk.
  auto target = CleanAbsWrite(ctx, target_path);
  if (!target) return std::unexpected(target.error());
  std::vector<CheckedPath> sources;
  for (const auto& path : paths) {
    auto c = CleanAbs(ctx, path);
    if (!c) return std::unexpected(c.error());
    sources.push_back(std::move(*c));
  }
  // An explicit format outranks the name: "x.zip" with format "tar.gz" becomes a tar.gz. The
  // comparison is exact, so just the lower-case "zip" selects zip here.
  const ArchiveFormat format = format_name.empty()    ? FormatFromName(target->path)
                               : format_name == "zip" ? ArchiveFormat::kZip
                                                      : ArchiveFormat::kTarGz;
  auto parent = OpenParent(*target);
  if (!parent) return Fail(parent.error());
  // O_EXCL makes an existing target fail with EEXIST, and is also what makes the removal below
  // permissible.
  auto fd = OpenAt(*parent, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (!fd) return Fail(fd.error());
  FdSinkPlain sink(fd->Get(), target->path);
  auto r = WriteArchive(ctx, sources, format, sink);
  // Some file systems report a failed write only at close, so the close counts towards success.
  // After an earlier failure it is skipped, and the Fd closes itself on return.
  if (r) r = CloseChecked(std::move(*fd), target->path);
  if (!r) {
    // Only this request's own file goes: it was created exclusively above.
    (void)::unlinkat(parent->dir.Get(), parent->name.c_str(), 0);
    return r;
  }
  return Ok();
}

}  // namespace halvo::files
