#include "methods/files.h"

#include <string>
#include <utility>
#include <vector>

#include "files/confinement.h"
#include "files/extract.h"
#include "files/fs_error.h"
#include "files/name_text.h"
#include "files/operations.h"
#include "files/pack.h"
#include "protocol/fs_records.h"
#include "protocol/methods.h"
#include "rpc/confinement.h"
#include "rpc/handler.h"
#include "rpc/reply_budget.h"
#include "runtime/interfaces.h"

namespace halvo::methods {
namespace {

// Names and paths as text (files/name_text.h: bytes that are not UTF-8
// escaped), which requests give back to reach the same file.
protocol::FSEntry WireEntry(const files::Entry& e) {
  return protocol::FSEntry{
      files::PathText(e.name), files::PathText(e.path), e.size, e.mode, e.mod_time, e.is_dir, e.is_symlink};
}

// The file roots of the requested runtimes, in request order, each with
// ref "<type>/<id>" as requested. A runtime that cannot be found, offers
// no roots or fails to list them contributes nothing; roots with an empty
// path are left out. Never fails.
protocol::FSRootsResult OfferedRoots(const Context& ctx, const runtime::Registry& registry,
                                     const protocol::FSRootsParams& p) {
  protocol::FSRootsResult out;
  for (const auto& want : p.runtimes) {
    auto provider = registry.Get(want.type);
    if (!provider) continue;
    auto rt = (*provider)->Get(ctx, want.id);
    if (!rt) continue;
    auto* rooter = dynamic_cast<runtime::FileRooter*>(rt->get());
    if (rooter == nullptr) continue;
    auto found = rooter->FileRoots(ctx);
    if (!found) continue;
    for (const auto& r : *found) {
      if (r.path.empty()) continue;
      // In the form granted roots are read back in (files/name_text.h).
      out.roots.push_back(protocol::FileRoot{want.type + "/" + want.id, r.label, files::PathText(r.path), r.protect});
    }
  }
  return out;
}

constexpr std::size_t Base64Length(std::size_t n) { return (n + 2) / 3 * 4; }

Result<protocol::FSListResult> List(const Context& ctx, const protocol::FSListParams& p) {
  auto listing = files::ListDirectory(WithFileRoots(ctx), p.path, p.show_hidden);
  if (!listing) return Fail(listing.error());
  protocol::FSListResult out{files::PathText(listing->path), {}, false};
  out.entries.reserve(listing->entries.size());
  // The entries, in name order, that fit in one message with room to spare
  // for the envelope; the rest are cut off and "truncated" says so.
  std::size_t bytes = out.path.size();
  for (const auto& e : listing->entries) {
    protocol::FSEntry wire = WireEntry(e);
    auto text = json::Encode(wire);
    if (!text) return Fail(text.error());
    bytes += text->size() + 1;
    if (bytes > kMaxListBytes) {
      out.truncated = true;
      break;
    }
    out.entries.push_back(std::move(wire));
  }
  // The listing is no longer needed: while this waits for its share of the
  // reply budget it holds the entries to send, not both.
  std::vector<files::Entry>().swap(listing->entries);
  if (auto r = rpc::ReserveReply(ctx, bytes + rpc::kReplyEnvelopeBytes); !r) return Fail(r.error());
  return out;
}

Result<protocol::FSEntry> Stat(const Context& ctx, const protocol::FSStatParams& p) {
  auto entry = files::StatPath(WithFileRoots(ctx), p.path);
  if (!entry) return Fail(entry.error());
  return WireEntry(*entry);
}

Result<protocol::FSReadResult> Read(const Context& ctx, const protocol::FSReadParams& p) {
  // The content's share of the reply budget is taken before the buffer for
  // it is made: many reads answered to a control plane that reads slowly
  // wait here, holding nothing but an open file, rather than each hold the
  // content and its text.
  auto reserve = [&](std::size_t len) { return rpc::ReserveReply(ctx, Base64Length(len) + rpc::kReplyEnvelopeBytes); };
  auto content = files::ReadFile(WithFileRoots(ctx), p.path, p.max_bytes, reserve);
  if (!content) return Fail(content.error());
  return protocol::FSReadResult{json::Bytes{std::move(content->data)}, content->size, content->truncated};
}

Result<void> Write(const Context& ctx, const protocol::FSWriteParams& p) {
  // The braces fill the write options by position, mode before append.
  return files::WriteFile(WithFileRoots(ctx), p.path, p.content.data, {p.mode, p.append});
}

}  // namespace

// The table is built on the first call, once even when threads race for it, and lives until the
// program ends, so callers may keep the reference. It extends the general file rules with the two
// errors that files/ defines itself: one wrapping kErrRefused is answered kCodeInvalid, one
// wrapping kErrNotEmpty kCodeInternal.
const rpc::WireRules& FileErrorRules() {
  // Neither kind carries an errno, so the file-system rules never see them.
  static const rpc::WireRules kRules = rpc::FileRules().With({
      {rpc::Wraps(files::kErrRefused), protocol::kCodeInvalid},
      {rpc::Wraps(files::kErrNotEmpty), protocol::kCodeInternal},
  });
  return kRules;
}

Context WithFileRoots(const Context& ctx) {
  // Null means the request carries no Confinement at all. One that is present but has no roots is
  // a different case: it still reaches WithGrantedRoots, with an empty list.
  const auto* granted = ctx.Value<rpc::Confinement>();
  if (granted == nullptr) return ctx;
  std::vector<files::GrantedRoot> roots;
  roots.reserve(granted->roots.size());
  // The protect flag has to travel with its path, since the operations get the grant only in this
  // converted form.
  for (const auto& r : granted->roots) roots.push_back(files::GrantedRoot{r.path, r.protect});
  return files::WithGrantedRoots(ctx, std::move(roots));
}

// A new file operation registered here needs both WithFileRoots around its context, or the grant
// never reaches the operation, and rules as the last argument, or its refusals are not mapped by
// FileErrorRules.
void RegisterFileMethods(rpc::RpcRegistry& methods, std::shared_ptr<runtime::Registry> registry) {
  const rpc::WireRules& rules = FileErrorRules();
  // The one handler that needs the registry. It captures a copy of the shared pointer, so the
  // registry lives at least as long as the handler.
  methods.Call(std::string(protocol::kMethodFSRoots),
               rpc::Call<protocol::FSRootsParams>(
                   [registry](const Context& ctx, const protocol::FSRootsParams& p) -> Result<protocol::FSRootsResult> {
                     return OfferedRoots(ctx, *registry, p);
                   },
                   rules));
  methods.Call(std::string(protocol::kMethodFSList), rpc::Call<protocol::FSListParams>(List, rules));
  methods.Call(std::string(protocol::kMethodFSStat), rpc::Call<protocol::FSStatParams>(Stat, rules));
  methods.Call(std::string(protocol::kMethodFSRead), rpc::Call<protocol::FSReadParams>(Read, rules));
  methods.Call(std::string(protocol::kMethodFSWrite), rpc::Call<protocol::FSWriteParams>(Write, rules));
  // From here on the operation's result needs no conversion, so each lambda returns it directly
  // and captures nothing.
  methods.Call(std::string(protocol::kMethodFSMkdir), rpc::Call<protocol::FSMkdirParams>(
                                                          [](const Context& ctx, const protocol::FSMkdirParams& p) {
                                                            return files::MakeDirectory(WithFileRoots(ctx), p.path);
                                                          },
                                                          rules));
  methods.Call(std::string(protocol::kMethodFSRename), rpc::Call<protocol::FSRenameParams>(
                                                           [](const Context& ctx, const protocol::FSRenameParams& p) {
                                                             // Source first, then destination, the same order as
                                                             // for CopyPath below.
                                                             return files::RenamePath(WithFileRoots(ctx), p.from, p.to);
                                                           },
                                                           rules));
  methods.Call(std::string(protocol::kMethodFSCreate), rpc::Call<protocol::FSCreateParams>(
                                                           [](const Context& ctx, const protocol::FSCreateParams& p) {
                                                             return files::CreateFile(WithFileRoots(ctx), p.path);
                                                           },
                                                           rules));
  methods.Call(std::string(protocol::kMethodFSCopy), rpc::Call<protocol::FSCopyParams>(
                                                         [](const Context& ctx, const protocol::FSCopyParams& p) {
                                                           return files::CopyPath(WithFileRoots(ctx), p.from, p.to);
                                                         },
                                                         rules));
  methods.Call(std::string(protocol::kMethodFSChmod), rpc::Call<protocol::FSChmodParams>(
                                                          [](const Context& ctx, const protocol::FSChmodParams& p) {
                                                            // Mode and recursive are passed as sent; nothing
                                                            // here narrows the mode or limits the depth.
                                                            return files::ChangeMode(WithFileRoots(ctx), p.path, p.mode,
                                                                                     p.recursive);
                                                          },
                                                          rules));
  methods.Call(std::string(protocol::kMethodFSDelete), rpc::Call<protocol::FSDeleteParams>(
                                                           [](const Context& ctx, const protocol::FSDeleteParams& p) {
                                                             return files::DeletePath(WithFileRoots(ctx), p.path,
                                                                                      p.recursive);
                                                           },
                                                           rules));
  methods.Call(std::string(protocol::kMethodFSArchive), rpc::Call<protocol::FSArchiveParams>(
                                                            [](const Context& ctx, const protocol::FSArchiveParams& p) {
                                                              // Takes a list of paths but a single target; neither
                                                              // an empty list nor an unknown format is caught
                                                              // here, so both are left to CreateArchive.
                                                              return files::CreateArchive(WithFileRoots(ctx), p.paths,
                                                                                          p.target, p.format);
                                                            },
                                                            rules));
  methods.Call(std::string(protocol::kMethodFSExtract), rpc::Call<protocol::FSExtractParams>(
                                                            [](const Context& ctx, const protocol::FSExtractParams& p) {
                                                              // Here path names the archive to read and dest the
                                                              // place its contents go.
                                                              return files::ExtractArchive(WithFileRoots(ctx), p.path,
                                                                                           p.dest);
                                                            },
                                                            rules));
}

}  // namespace halvo::methods
