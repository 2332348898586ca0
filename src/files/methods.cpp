/*
 * Binds method names to the file operations. For a call, the handler template decodes the raw JSON
 * into a params record, runs the operation on it and turns the result or the error into a Reply.
 * The two streams are registered as they are, without that wrapper.
 */
#include "files/methods.h"

#include <utility>

#include "files/extract.h"
#include "files/operations.h"
#include "files/pack.h"
#include "files/roots.h"
#include "files/transfer.h"

namespace halvo::files {
namespace {

using rpc::Reply;

// A call handler from an operation on a params record: decode, run, answer
// with the result record or none.
template <class Params, class Op>
rpc::HandlerFunc handler(Op op) {
  // The closure outlives this function, so it owns op rather than referring to the parameter.
  return [op = std::move(op)](const Context& ctx, const json::RawJson& raw) -> Reply {
    auto p = rpc::decodeParams<Params>(raw);
    // Parameters that fail to decode end the call before op runs.
    if (!p) return Reply::Failed(p.error());
    auto r = op(ctx, *p);
    if (!r) return Reply::Failed(r.error());
    // Decided at compile time, because a Result<void> has no value to pass to Reply::Of and that
    // branch would not compile.
    if constexpr (std::is_void_v<typename decltype(r)::value_type>) {
      return Reply::None();
    } else {
      return Reply::Of(*r);
    }
  };
}

}  // namespace

void RegisterMethods(rpc::RpcRegistry& methods, std::shared_ptr<runtime::Registry> registry) {
  // The lambda holds its own shared_ptr, which keeps the registry alive as long as the handler
  // exists.
  methods.call("fs.roots", handler<protocol::FSRootsParams>(
                               [registry](const Context& ctx, const protocol::FSRootsParams& p) {
                                 return WireResult<protocol::FSRootsResult>(roots(ctx, *registry, p));
                               }));
  methods.call("fs.list", handler<protocol::FSListParams>(list));
  methods.call("fs.stat", handler<protocol::FSStatParams>(stat));
  methods.call("fs.read", handler<protocol::FSReadParams>(read));
  methods.call("fs.write", handler<protocol::FSWriteParams>(write));
  methods.call("fs.mkdir", handler<protocol::FSMkdirParams>(mkdir));
  methods.call("fs.rename", handler<protocol::FSRenameParams>(rename));
  methods.call("fs.create", handler<protocol::FSCreateParams>(create));
  methods.call("fs.copy", handler<protocol::FSCopyParams>(copy));
  methods.call("fs.chmod", handler<protocol::FSChmodParams>(chmod));
  methods.call("fs.delete", handler<protocol::FSDeleteParams>(remove));
  methods.call("fs.archive", handler<protocol::FSArchiveParams>(archive));
  methods.call("fs.extract", handler<protocol::FSExtractParams>(
                                 [](const Context& ctx, const protocol::FSExtractParams& p) { return extract(ctx, p); }));
  methods.stream("fs.download", download);
  methods.stream("fs.upload", upload);
}

}  // namespace halvo::files
