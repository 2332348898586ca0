// The bytes a session's replies may hold between being built and being
// handed to the socket, and how a call handler takes its share.
//
// A reply of megabytes (a file's content, a long listing) costs its size
// from the moment it is built until the writer takes it, and a control
// plane that reads slowly keeps it waiting in between. A handler about to
// build one asks for its size first (ReserveReply): it waits while the
// session's other large replies hold the budget, in arrival order, so that
// many such requests at once hold the budget and no more, and those that
// wait have built nothing yet. The session keeps the share with the reply
// and gives it back once the writer has taken the reply's text (or the
// reply is dropped with the session).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include "core/byte_budget.h"
#include "core/context.h"
#include "core/error.h"

namespace halvo::rpc {

// Replies expected smaller than this take no share: their number is bounded
// by the task bound, and they need not wait behind the large ones.
inline constexpr std::size_t kUnbudgetedReply = 64 * 1024;

// What a reply's envelope adds to its payload's text, give or take the
// request's id: asked for beside the payload's size.
inline constexpr std::size_t kReplyEnvelopeBytes = 256;

// Where one request's share waits for its reply; the session makes one per
// request and takes the share back with the reply.
class ReplySlot {
 public:
  void Keep(ByteBudget::Share share) {
    std::lock_guard lock(mu_);
    share_ = std::move(share);
  }
  ByteBudget::Share Take() {
    std::lock_guard lock(mu_);
    return std::move(share_);
  }

 private:
  std::mutex mu_;
  ByteBudget::Share share_;  // guarded by mu_
};

// A child of ctx whose handler's ReserveReply takes from budget and leaves
// the share in slot.
Context WithReplyBudget(const Context& ctx, std::shared_ptr<ByteBudget> budget, std::shared_ptr<ReplySlot> slot);

// Takes bytes of the request's reply budget for the reply the handler is
// about to build, waiting (in arrival order) until it fits or ctx ends
// (then its error). Once per request: a second call gives back what the
// first took before it asks. Without a budget in ctx (a call answered on
// the reader, a handler called directly) and below kUnbudgetedReply it
// takes nothing and never waits.
Result<void> ReserveReply(const Context& ctx, std::size_t bytes);

}  // namespace halvo::rpc
