#include "files/download.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>

#include "core/eof.h"
#include "core/task_group.h"
#include "files/fs_error.h"
#include "files/pack.h"
#include "files/path.h"
#include "platform/fd.h"

namespace halvo::files {
namespace {

// One regular file, read as it is.
class PlainContent : public DownloadContent {
 public:
  PlainContent(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  Result<std::size_t> Read(std::span<char> buf) override {
    for (;;) {
      const ssize_t n = ::read(fd_.Get(), buf.data(), buf.size());
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) return Fail(kErrEof);
      if (errno != EINTR) return Fail(SysErr("read", path_, errno));
    }
  }
  Result<void> Finish() override { return Ok(); }

 private:
  Fd fd_;
  std::string path_;
};

// The tar.gz of sources: a producer task packs into a pipe while the reader
// takes what comes out of it, so production runs at the reader's pace and
// only the pipe's bytes are held.
class PackedContent : public DownloadContent {
 public:
  static Result<std::unique_ptr<PackedContent>> Start(const Context& ctx, std::vector<CheckedPath> sources) {
    auto pipe = OpenPipe();
    if (!pipe) return Fail(pipe.error());
    // Full-sized pieces need the pipe to hold one; a failure only means
    // smaller pieces.
    (void)::fcntl(pipe->write.Get(), F_SETPIPE_SZ, static_cast<int>(kDownloadPiece));
    auto reader = FdStream::Open(std::move(pipe->read));
    if (!reader) return Fail(reader.error());
    auto writer = FdStream::Open(std::move(pipe->write));
    if (!writer) return Fail(writer.error());
    std::unique_ptr<PackedContent> content(
        new PackedContent(ctx, std::move(sources), std::move(*reader), std::move(*writer)));
    if (auto started = content->producer_.Go([c = content.get()](const Context& task_ctx) { c->Produce(task_ctx); });
        !started) {
      return Fail(started.error());
    }
    return content;
  }

  ~PackedContent() override { (void)Finish(); }

  Result<std::size_t> Read(std::span<char> buf) override { return source_.Read(buf); }

  Result<void> Finish() override {
    // Whatever ended the reading, a producer still writing fails at once.
    in_->Close();
    producer_.Cancel();
    producer_.Wait(Context::Background());
    std::lock_guard lock(mu_);
    if (produced_) return Fail(*produced_);
    return Ok();
  }

 private:
  PackedContent(const Context& ctx, std::vector<CheckedPath> sources, std::shared_ptr<FdStream> in,
                std::shared_ptr<FdStream> out)
      : sources_(std::move(sources)), in_(std::move(in)), out_(std::move(out)), source_(in_, ctx), producer_(ctx) {}

  void Produce(const Context& ctx) {
    FdSink sink(out_, ctx);
    auto r = WriteArchive(ctx, sources_, ArchiveFormat::kTarGz, sink);
    if (!r) {
      std::lock_guard lock(mu_);
      produced_ = r.error();
    }
    out_->CloseWrite();
  }

  const std::vector<CheckedPath> sources_;
  const std::shared_ptr<FdStream> in_;
  const std::shared_ptr<FdStream> out_;
  FdSource source_;
  std::mutex mu_;
  std::optional<Error> produced_;  // guarded by mu_
  // Last, so that it is gone (its task waited for) before what the task uses.
  TaskGroup producer_;
};

}  // namespace

Result<Download> Download::Prepare(const Context& ctx, std::vector<std::string> paths, bool pack) {
  if (paths.empty()) return Fail(Refusal("no path given"));
  std::vector<CheckedPath> sources;
  for (const auto& path : paths) {
    auto c = CleanAbs(ctx, path);
    if (!c) return Fail(c.error());
    sources.push_back(std::move(*c));
  }
  auto parent = OpenParent(sources.front());
  if (!parent) return Fail(parent.error());
  auto fd = OpenAt(*parent, O_PATH);
  if (!fd) return Fail(fd.error());
  struct stat st {};
  if (::fstat(fd->Get(), &st) != 0) return Fail(SysErr("stat", sources.front().path, errno));

  if (pack || sources.size() > 1 || S_ISDIR(st.st_mode)) {
    std::string name = sources.size() > 1 ? std::string("download.tar.gz") : BaseName(sources.front().path) + ".tar.gz";
    return Download(std::move(sources), std::move(*parent), std::move(name), -1, true);
  }
  // A FIFO would leave the download waiting for a writer, and a character
  // device may never end (/dev/zero): only regular files and block devices,
  // which end with the device, are sent as they are. A block device's size
  // is the device's, which stat does not tell.
  std::int64_t size = st.st_size;
  if (S_ISBLK(st.st_mode)) {
    auto dev = OpenFile(*parent, O_RDONLY, 0, kAllowBlockDevice);
    if (!dev) return Fail(dev.error());
    std::uint64_t bytes = 0;
    if (::ioctl(dev->fd.Get(), BLKGETSIZE64, &bytes) != 0) return Fail(SysErr("ioctl", sources.front().path, errno));
    size = static_cast<std::int64_t>(bytes);
  } else if (!S_ISREG(st.st_mode)) {
    return Fail(Refusal(fmt::format("{}: not a regular file", sources.front().path)));
  }
  std::string name = BaseName(sources.front().path);
  return Download(std::move(sources), std::move(*parent), std::move(name), size, false);
}

Result<std::unique_ptr<DownloadContent>> Download::Open(const Context& ctx) {
  if (packed_) {
    auto packed = PackedContent::Start(ctx, sources_);
    if (!packed) return Fail(packed.error());
    return std::unique_ptr<DownloadContent>(std::move(*packed));
  }
  // Reopened without waiting: what the path names may have become a FIFO.
  auto file = OpenFile(parent_, O_RDONLY, 0, kAllowBlockDevice);
  if (!file) return Fail(file.error());
  return std::unique_ptr<DownloadContent>(std::make_unique<PlainContent>(std::move(file->fd), sources_.front().path));
}

}  // namespace halvo::files
