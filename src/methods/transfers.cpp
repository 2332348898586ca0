#include "methods/transfers.h"

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/duration.h"
#include "core/eof.h"
#include "files/download.h"
#include "files/name_text.h"
#include "files/upload.h"
#include "methods/files.h"
#include "protocol/fs_records.h"
#include "protocol/methods.h"
#include "rpc/handler.h"

namespace halvo::methods {
namespace {

// Reads into piece until it is full, src ends or fails. A pipe (the packer
// of a tar.gz) hands over whatever was written last, often a few KiB: a
// frame for each of those would cost the whole way to the control plane
// per few KiB. A file fills a piece in one read anyway. Returns the bytes
// read and how reading ended: nothing while the piece is merely full.
struct Filled {
  std::size_t size = 0;
  std::optional<Error> end;  // kErrEof or a read failure
};
Filled FillPiece(ByteSource& src, std::span<char> piece) {
  Filled f;
  while (f.size < piece.size()) {
    auto n = src.Read(piece.subspan(f.size));
    if (!n) {
      f.end = n.error();
      break;
    }
    f.size += *n;
  }
  return f;
}

// Sends src as data frames of files::kDownloadPiece bytes (the last one
// shorter) until its end. Stops quietly when the stream ends or a send
// fails (the control plane went away); fails with src's read failure.
// Bytes read before a failure are sent first.
//
// Each piece is read straight into a buffer of its own that the frame then
// takes over: the frame waits in the send queue while the next piece is
// read, so reading overlaps sending, and no piece is copied on the way.
Result<void> SendPieces(rpc::AgentStream& stream, ByteSource& src) {
  for (;;) {
    if (stream.Ctx().Done()) return Ok();
    std::string piece;
    Filled f;
    piece.resize_and_overwrite(files::kDownloadPiece, [&](char* p, std::size_t n) {
      f = FillPiece(src, std::span<char>(p, n));
      return f.size;
    });
    if (!piece.empty() && !stream.SendData(std::move(piece))) return Ok();
    if (!f.end) continue;
    if (Is(*f.end, kErrEof) || stream.Ctx().Done()) return Ok();
    return Fail(*f.end);
  }
}

// One "ctrl" frame with the name and size, then the content.
Result<void> ServeDownload(const Context& ctx, const protocol::FSDownloadParams& p, rpc::AgentStream& stream) {
  std::vector<std::string> paths = p.paths;
  if (paths.empty() && !p.path.empty()) paths.push_back(p.path);
  auto download = files::Download::Prepare(WithFileRoots(ctx), std::move(paths), p.archive);
  if (!download) return Fail(download.error());
  // The name as text, escaped as listings escape it (files/name_text.h).
  if (!stream.SendCtrlJSON(protocol::FSDownloadMeta{files::PathText(download->Name()), download->size()})) {
    return Ok();
  }
  auto content = download->Open(stream.Ctx());
  if (!content) return Fail(content.error());
  auto sent = SendPieces(stream, **content);
  auto finished = (*content)->Finish();
  // Ended by the control plane: nobody is left to tell of a failure.
  if (stream.Ctx().Done()) return Ok();
  if (!sent) return sent;
  return finished;
}

// Data frames that arrived together, written in one step: on a file system
// that waits for each write (mounted sync, some network file systems) a
// write of megabytes costs little more than one of a frame. Held until
// written, so they count against the stream's inbound bound meanwhile.
constexpr std::size_t kUploadBatch = 4 << 20;
// A gathered write that took this long makes the next write one frame: on a
// disk that slow the stall guard must still see frames taken in turn.
constexpr Duration kSlowUploadWrite = std::chrono::seconds(1);

// Data frames until a "ctrl" frame says eof, which commits the upload. A
// stream that ends first abandons it; other ctrl frames are ignored.
Result<void> ServeUpload(const Context& ctx, const protocol::FSUploadParams& p, rpc::AgentStream& stream) {
  auto upload = files::Upload::Begin(WithFileRoots(ctx), p.path, p.mode);
  if (!upload) return Fail(upload.error());
  std::size_t batch_limit = kUploadBatch;
  std::optional<rpc::HeldFrame> next;  // taken while gathering, not yet handled
  for (;;) {
    std::optional<rpc::HeldFrame> frame = std::move(next);
    next.reset();
    if (!frame) {
      auto popped = stream.in.PopHeld(stream.Ctx());
      if (!popped) return Ok();
      frame.emplace(std::move(*popped));
    }
    if (frame->Env().op == protocol::kOpData) {
      std::vector<rpc::HeldFrame> batch;
      std::size_t bytes = frame->Env().data.data.size();
      batch.push_back(std::move(*frame));
      while (bytes < batch_limit) {
        auto more = stream.in.TryPopHeld();
        if (!more) break;
        if (more->Env().op != protocol::kOpData) {
          next.emplace(std::move(*more));
          break;
        }
        bytes += more->Env().data.data.size();
        batch.push_back(std::move(*more));
      }
      std::vector<std::string_view> pieces;
      pieces.reserve(batch.size());
      for (const auto& held : batch) pieces.push_back(held.Env().data.data);
      const auto began = std::chrono::steady_clock::now();
      if (auto w = (*upload)->Append(pieces); !w) return w;
      batch_limit = std::chrono::steady_clock::now() - began < kSlowUploadWrite ? kUploadBatch : 0;
      continue;
    }
    if (frame->Env().op != protocol::kOpCtrl) continue;
    auto ctrl = protocol::Decode<protocol::FSUploadCtrl>(frame->Env().payload);
    if (!ctrl || !ctrl->eof) continue;
    frame->Release();
    return (*upload)->Commit();
  }
}

}  // namespace

void RegisterTransferMethods(rpc::RpcRegistry& methods) {
  methods.Stream(std::string(protocol::kMethodFSDownload),
                 rpc::Stream<protocol::FSDownloadParams>(ServeDownload, FileErrorRules()));
  methods.Stream(std::string(protocol::kMethodFSUpload),
                 rpc::Stream<protocol::FSUploadParams>(ServeUpload, FileErrorRules()));
}

}  // namespace halvo::methods
