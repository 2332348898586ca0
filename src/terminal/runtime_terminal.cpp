/*
 * Resolves a runtime type to its provider, the identifier to a runtime and that runtime to its
 * terminal interface, returning at the first step that fails, so a terminal is requested only once
 * all three are in hand.
 */
#include "terminal/runtime_terminal.h"

#include "runtime/errors.h"

namespace halvo::terminal {

Result<std::unique_ptr<runtime::Terminal>> OpenRuntimeTerminal(const Context& ctx, const runtime::Registry& registry,
                                                               const runtime::Type& type, const runtime::ID& id,
                                                               std::uint16_t cols, std::uint16_t rows) {
  auto provider = registry.Get(type);
  if (!provider) return Fail(provider.error());
  auto rt = (*provider)->Get(ctx, id);
  if (!rt) return Fail(rt.error());
  // Terminal support is looked up on this runtime object, not on its provider.
  auto terminals = runtime::As<runtime::TerminalProvider>(*rt);
  if (!terminals) return Fail(WrapSuffix(runtime::kErrNotSupported, "terminal on " + type.str()));
  runtime::TerminalSpec spec;
  spec.cols = cols;
  spec.rows = rows;
  return terminals->Terminal(ctx, spec);
}

}  // namespace halvo::terminal
