#include "methods/transfers.h"

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/eof.h"
#include "files/download.h"
#include "files/upload.h"
#include "methods/files.h"
#include "protocol/fs_records.h"
#include "protocol/methods.h"
#include "rpc/handler.h"

namespace halvo::methods {
namespace {

// Sends src as data frames of at most files::kDownloadPiece bytes until its
// end. Stops quietly when the stream ends or a send fails (the control
// plane went away); fails with src's read failure. Bytes read before a
// failure are sent first.
Result<void> SendPieces(rpc::AgentStream& stream, ByteSource& src) {
  std::string buf(files::kDownloadPiece, '\0');
  for (;;) {
    if (stream.Ctx().Done()) return Ok();
    auto n = src.Read(std::span<char>(buf.data(), buf.size()));
    if (!n) {
      if (Is(n.error(), kErrEof) || stream.Ctx().Done()) return Ok();
      return Fail(n.error());
    }
    if (!stream.Send(std::string_view(buf.data(), *n))) return Ok();
  }
}

// One "ctrl" frame with the name and size, then the content.
Result<void> ServeDownload(const Context& ctx, const protocol::FSDownloadParams& p, rpc::AgentStream& stream) {
  std::vector<std::string> paths = p.paths;
  if (paths.empty() && !p.path.empty()) paths.push_back(p.path);
  auto download = files::Download::Prepare(WithFileRoots(ctx), std::move(paths), p.archive);
  if (!download) return Fail(download.error());
  if (!stream.SendCtrlJSON(protocol::FSDownloadMeta{download->Name(), download->size()})) return Ok();
  auto content = download->Open(stream.Ctx());
  if (!content) return Fail(content.error());
  auto sent = SendPieces(stream, **content);
  auto finished = (*content)->Finish();
  // Ended by the control plane: nobody is left to tell of a failure.
  if (stream.Ctx().Done()) return Ok();
  if (!sent) return sent;
  return finished;
}

// Data frames until a "ctrl" frame says eof, which commits the upload. A
// stream that ends first abandons it; other ctrl frames are ignored.
Result<void> ServeUpload(const Context& ctx, const protocol::FSUploadParams& p, rpc::AgentStream& stream) {
  auto upload = files::Upload::Begin(WithFileRoots(ctx), p.path, p.mode);
  if (!upload) return Fail(upload.error());
  for (;;) {
    auto frame = stream.in.Pop(stream.Ctx());
    if (!frame) return Ok();
    if (frame->op == protocol::kOpData) {
      if (auto w = (*upload)->Append(frame->data.data); !w) return w;
      continue;
    }
    if (frame->op != protocol::kOpCtrl) continue;
    auto ctrl = protocol::Decode<protocol::FSUploadCtrl>(frame->payload);
    if (!ctrl || !ctrl->eof) continue;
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
