// The file manager's wire methods: every "fs.*" call, each decoding its
// params record, running the operation of files/ under the request's
// granted roots and answering its result record or wire error.
//
// Handlers are safe for concurrent use (the operations share no state).
// Failures are answered through FileErrorRules: a request the file manager
// turns down is "invalid" with the refusal's text, a file-system failure
// gets the code of its kind, anything else is "internal".
#pragma once

#include <cstddef>
#include <memory>

#include "core/context.h"
#include "rpc/rpc.h"
#include "rpc/wire_rules.h"
#include "runtime/registry.h"

namespace halvo::methods {

// The most bytes of encoded entries one "fs.list" answer carries. A message
// of the protocol is at most 32 MiB (the agent refuses larger ones, and a
// control plane may too); the rest is room for the envelope and the path.
// A directory with more is cut after the entries that fit, in name order,
// and the answer says "truncated": true.
inline constexpr std::size_t kMaxListBytes = 30 * 1024 * 1024;

// Registers "fs.roots" (the directories the registry's runtimes expose) and
// the file operations "fs.list" to "fs.delete", "fs.archive", "fs.extract".
void RegisterFileMethods(rpc::RpcRegistry& methods, std::shared_ptr<runtime::Registry> registry);

// The wire codes of the file manager's failures, for its calls and its
// transfer streams alike.
const rpc::WireRules& FileErrorRules();

// ctx with the roots the control plane granted for the request (carried in
// it as rpc::Confinement) handed on in the file manager's form; ctx itself
// for a request without roots.
Context WithFileRoots(const Context& ctx);

}  // namespace halvo::methods
