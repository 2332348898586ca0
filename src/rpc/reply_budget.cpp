#include "rpc/reply_budget.h"

#include <utility>

namespace halvo::rpc {
namespace {

struct ReplyBudget {
  std::shared_ptr<ByteBudget> budget;
  std::shared_ptr<ReplySlot> slot;
};

}  // namespace

Context WithReplyBudget(const Context& ctx, std::shared_ptr<ByteBudget> budget, std::shared_ptr<ReplySlot> slot) {
  return WithValue(ctx, ReplyBudget{std::move(budget), std::move(slot)});
}

Result<void> ReserveReply(const Context& ctx, std::size_t bytes) {
  const auto* found = ctx.Value<ReplyBudget>();
  if (found == nullptr || bytes < kUnbudgetedReply) return Ok();
  (void)found->slot->Take();  // given back before asking again
  auto share = found->budget->Take(ctx, bytes);
  if (!share) return Fail(share.error());
  found->slot->Keep(std::move(*share));
  return Ok();
}

}  // namespace halvo::rpc
