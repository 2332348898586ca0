#include "core/byte_budget.h"

#include <utility>

namespace halvo {

ByteBudget::Share::Share(Share&& other) noexcept
    : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}

ByteBudget::Share& ByteBudget::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    Release();
    budget_ = std::move(other.budget_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void ByteBudget::Share::Release() {
  if (budget_) budget_->Give(std::exchange(bytes_, 0));
  budget_.reset();
}

std::shared_ptr<ByteBudget> ByteBudget::Make(std::size_t bytes) {
  return std::shared_ptr<ByteBudget>(new ByteBudget(bytes));
}

Result<ByteBudget::Share> ByteBudget::Take(const Context& ctx, std::size_t bytes) {
  if (bytes == 0) return Share();
  std::unique_lock lock(mu_);
  if (!waiters_.empty() || !Fits(bytes)) {
    Waiter me;
    const auto place = waiters_.insert(waiters_.end(), &me);
    const bool admitted = WaitUntil(ctx, me.cv, lock, [&] { return waiters_.front() == &me && Fits(bytes); });
    waiters_.erase(place);
    // Whoever is first now may fit too: beside this share, or in the room
    // it leaves by giving up.
    WakeFirst();
    if (!admitted) return Fail(ctx.Err().value_or(kErrCanceled));
  }
  used_ += bytes;
  return Share(shared_from_this(), bytes);
}

std::size_t ByteBudget::Used() const {
  std::lock_guard lock(mu_);
  return used_;
}

std::size_t ByteBudget::Waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

void ByteBudget::Give(std::size_t bytes) {
  if (bytes == 0) return;
  std::lock_guard lock(mu_);
  used_ -= bytes;
  WakeFirst();
}

void ByteBudget::WakeFirst() {
  if (!waiters_.empty()) waiters_.front()->cv.notify_one();
}

}  // namespace halvo
