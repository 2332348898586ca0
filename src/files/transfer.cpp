/*
 * Moves file content between the host and an rpc stream, in both directions. A download checks its
 * paths, sends one control frame with name and size, then the data: a plain file goes straight
 * through sendReader, while an archive is packed by a second task into a pipe that the same
 * sendReader drains. An upload writes its data frames to a temporary file and renames it on eof.
 * Both handlers return an empty optional after success and also when the stream is cancelled while
 * data moves.
 */
#include "files/transfer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core/task_group.h"
#include "files/confinement.h"
#include "files/pack.h"
#include "files/path.h"
#include "files/place.h"
#include "platform/fd.h"
#include "protocol/fs_records.h"
#include "rpc/rpc.h"

namespace halvo::files {
namespace {

class FileSource : public ByteSource {
 public:
  FileSource(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    for (;;) {
      const ssize_t n = ::read(fd_.Get(), buf.data(), buf.size());
      if (n > 0) return static_cast<std::size_t>(n);
      // The end of the file is the error ErrEOF, never a count of 0, so a success carries at least
      // one byte. buf must not be empty, since reading 0 bytes would look like the end.
      if (n == 0) return Fail(ErrEOF);
      if (errno != EINTR) return Fail(sysErr("read", path_, errno));
    }
  }

 private:
  Fd fd_;
  std::string path_;
};

// Sends the tar.gz of sources: a producer task packs into a pipe while this
// task sends what comes out of it, so production runs at the speed of the
// connection and only the pipe's bytes are held.
std::optional<protocol::Error> sendArchive(rpc::AgentStream& stream, const std::vector<CheckedPath>& sources) {
  auto pipe = OpenPipe();
  if (!pipe) return fsErr(pipe.error());
  // Full-sized frames need the pipe to hold one; a failure only means
  // smaller frames.
  (void)::fcntl(pipe->write.Get(), F_SETPIPE_SZ, static_cast<int>(kDownloadPiece));
  auto reader = FdStream::Open(std::move(pipe->read));
  if (!reader) return fsErr(reader.error());
  auto writer = FdStream::Open(std::move(pipe->write));
  if (!writer) return fsErr(writer.error());
  std::shared_ptr<FdStream> out = std::move(*writer);
  std::shared_ptr<FdStream> in = std::move(*reader);

  std::mutex mu;
  std::optional<Error> produced;  // guarded by mu
  TaskGroup producer(stream.ctx());
  auto started = producer.Go([&](const Context& ctx) {
    FdSink sink(out, ctx);
    auto r = writeArchive(ctx, sources, ArchiveFormat::TarGz, sink);
    if (!r) {
      std::lock_guard lock(mu);
      produced = r.error();
    }
    // Runs after a failed pack too: the reading side sees the end only once the write end is
    // closed, and would otherwise wait for more.
    out->CloseWrite();
  });
  if (!started) return fsErr(started.error());

  FdSource src(in, stream.ctx());
  auto sent = sendReader(stream, src);
  // Whatever ended the sending, a producer still writing fails at once.
  in->Close();
  producer.Cancel();
  // The task holds references to mu, produced, out and sources, so it must be over before this
  // function returns. Background keeps a cancelled stream from cutting the wait short.
  producer.Wait(Context::Background());
  // Closing the reader can itself make the packing fail, so a cancelled stream, and then a read
  // failure, are looked at before the producer's own error.
  if (stream.ctx().Done()) return std::nullopt;
  if (!sent) return fsErr(sent.error());
  std::lock_guard lock(mu);
  if (produced) return fsErr(*produced);
  return std::nullopt;
}

// A fresh ".halvo-upload-N" in dir, created exclusively with mode 600.
Result<std::pair<Fd, std::string>> createTemp(const Parent& parent) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0;; ++attempt) {
    std::string name = fmt::format(".halvo-upload-{}", rng() % 10000000000000000000ull);
    const std::string path = joinPath(dirName(parent.path), name);
    auto fd = openAt(parent.dir.Get(), name, path, O_WRONLY | O_CREAT | O_EXCL, false, 0600);
    if (fd) return std::pair{std::move(*fd), std::move(name)};
    // Only a name already taken leads to another try, with a new number. Attempts run from 0 to
    // 100, so the 101st collision in a row is returned.
    if (!IsErrno(fd.error(), EEXIST) || attempt == 100) return Fail(fd.error());
  }
}

}  // namespace

Result<void> sendReader(rpc::AgentStream& stream, ByteSource& src) {
  // One buffer serves all frames: a 600000-byte file read in full pieces goes out as 262144,
  // 262144 and 75712 bytes.
  std::string buf(kDownloadPiece, '\0');
  for (;;) {
    if (stream.ctx().Done()) return Ok();
    auto n = src.Read(std::span<char>(buf.data(), buf.size()));
    if (!n) {
      // A source bound to the stream's context can fail just because the stream was cancelled;
      // that counts as a quiet end, not a read failure.
      if (Is(n.error(), ErrEOF) || stream.ctx().Done()) return Ok();
      return Fail(n.error());
    }
    if (!stream.Send(std::string_view(buf.data(), *n))) return Ok();
  }
}

std::optional<protocol::Error> download(const Context& ctx, const json::RawJson& params, rpc::AgentStream& stream) {
  auto p = rpc::decodeParams<protocol::FSDownloadParams>(params);
  if (!p) return p.error();
  std::vector<std::string> paths = !p->paths.empty() ? p->paths : std::vector<std::string>{};
  if (paths.empty() && !p->path.empty()) paths.push_back(p->path);
  if (paths.empty()) return invalid("no path given");
  std::vector<CheckedPath> sources;
  for (const auto& path : paths) {
    auto c = cleanAbs(ctx, path);
    if (!c) return c.error();
    sources.push_back(std::move(*c));
  }
  auto parent = openParent(sources.front());
  if (!parent) return fsErr(parent.error());
  // O_PATH is enough for fstat and does not open the content, so directories and unreadable files
  // can be looked at too.
  auto fd = openAt(*parent, O_PATH);
  if (!fd) return fsErr(fd.error());
  struct stat st{};
  if (::fstat(fd->Get(), &st) != 0) return fsErr(sysErr("stat", sources.front().path, errno));

  // st describes the first source alone, which is enough: two or more make an archive whatever
  // their types.
  if (p->archive || sources.size() > 1 || S_ISDIR(st.st_mode)) {
    const std::string name =
        sources.size() > 1 ? std::string("download.tar.gz") : baseName(sources.front().path) + ".tar.gz";
    // The archive's length is not known before it is packed, hence -1.
    if (!stream.SendCtrlJSON(protocol::FSDownloadMeta{name, -1})) return std::nullopt;
    return sendArchive(stream, sources);
  }

  if (!stream.SendCtrlJSON(protocol::FSDownloadMeta{baseName(sources.front().path), st.st_size})) return std::nullopt;
  // Reopened for reading relative to the same directory: the file the
  // facts came from, not whatever a path names now.
  auto file = openAt(*parent, O_RDONLY);
  if (!file) return fsErr(file.error());
  FileSource src(std::move(*file), sources.front().path);
  if (auto r = sendReader(stream, src); !r) return fsErr(r.error());
  return std::nullopt;
}

std::optional<protocol::Error> upload(const Context& ctx, const json::RawJson& params, rpc::AgentStream& stream) {
  auto p = rpc::decodeParams<protocol::FSUploadParams>(params);
  if (!p) return p.error();
  auto c = cleanAbsWrite(ctx, p->path);
  if (!c) return c.error();
  auto parent = openParent(*c, true);
  if (!parent) return fsErr(parent.error());
  auto temp = createTemp(*parent);
  if (!temp) return fsErr(temp.error());
  auto& [fd, temp_name] = *temp;
  const std::string temp_path = joinPath(dirName(c->path), temp_name);
  const mode_t mode = (p->mode & 0777) != 0 ? (p->mode & 0777) : 0644;

  bool committed = false;
  // Declared after parent and temp, so it is destroyed before them, while the directory is still
  // open. The reference to committed lets it see the value at the time of return.
  struct Cleanup {
    const Parent& parent;
    const std::string& name;
    const bool& committed;
    ~Cleanup() {
      if (!committed) (void)::unlinkat(parent.dir.Get(), name.c_str(), 0);
    }
  } cleanup{*parent, temp_name, committed};

  for (;;) {
    auto frame = stream.In.Pop(stream.ctx());
    // Cancelled, or the input ended without eof: the upload is abandoned.
    if (!frame) return std::nullopt;
    if (frame->op == protocol::kOpData) {
      if (auto w = writeAll(fd.Get(), frame->data.data, temp_path); !w) return fsErr(w.error());
      continue;
    }
    if (frame->op != protocol::kOpCtrl) continue;
    auto ctrl = protocol::Decode<protocol::FSUploadCtrl>(frame->payload);
    if (!ctrl || !ctrl->eof) continue;
    // The exact mode, not reduced by the umask as the creation was.
    if (::fchmod(fd.Get(), mode) != 0) return fsErr(sysErr("chmod", temp_path, errno));
    // Closed before the rename, so that a write error that shows only at close still leaves the
    // target as it was.
    if (auto r = closeChecked(std::move(fd), temp_path); !r) return fsErr(r.error());
    const std::string what = fmt::format("rename {} {}", temp_path, c->path);
    if (auto r = refuseDirectory(parent->dir.Get(), parent->name, what); !r) return fsErr(r.error());
    // Both names lie in the one open directory, so the rename cannot cross filesystems and
    // replaces the target in a single step.
    if (::renameat(parent->dir.Get(), temp_name.c_str(), parent->dir.Get(), parent->name.c_str()) != 0) {
      return fsErr(Error::FromErrno(what, errno));
    }
    // Set only after the rename has worked: every earlier return must still remove the temporary
    // file.
    committed = true;
    return std::nullopt;
  }
}

}  // namespace halvo::files
