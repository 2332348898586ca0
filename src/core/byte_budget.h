// A number of bytes that producers take a share of before they build
// something that large, and give back once it is gone.
//
// A producer asks for what it is about to build (Take) and waits while the
// budget cannot hold it beside what is out: what many producers hold at
// once stays within the budget, however many there are, and the ones that
// wait hold nothing yet. Waiting producers are admitted in the order they
// came, and a later one never overtakes an earlier one, not even with a
// share that would fit at once: by size alone every bit of room a small
// share gave back would go to the next small one, and a large share could
// wait for ever. A share larger than the whole budget waits until nothing
// is out and then takes all of it.
//
// A Share gives its bytes back when it is dropped (or Release()d); it holds
// the budget by shared_ptr, so it may outlive its owner. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

#include "core/context.h"
#include "core/error.h"

namespace halvo {

class ByteBudget : public std::enable_shared_from_this<ByteBudget> {
 public:
  // Bytes taken from a budget; move-only, given back when dropped.
  class Share {
   public:
    Share() = default;
    Share(Share&& other) noexcept;
    Share& operator=(Share&& other) noexcept;
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share() { Release(); }

    std::size_t Bytes() const { return bytes_; }
    // Gives the bytes back now; the share holds nothing afterwards.
    void Release();

   private:
    friend class ByteBudget;
    Share(std::shared_ptr<ByteBudget> budget, std::size_t bytes) : budget_(std::move(budget)), bytes_(bytes) {}
    std::shared_ptr<ByteBudget> budget_;
    std::size_t bytes_ = 0;
  };

  // Made shared (shares point back at it).
  static std::shared_ptr<ByteBudget> Make(std::size_t bytes);
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Waits for bytes to fit beside what is out, in arrival order (see
  // above), or for ctx to end (its error; nothing is taken). A share of 0
  // bytes never waits.
  Result<Share> Take(const Context& ctx, std::size_t bytes);

  std::size_t Size() const { return size_; }
  // Bytes out in shares now.
  std::size_t Used() const;
  // Producers waiting for their turn or for room.
  std::size_t Waiting() const;

 private:
  explicit ByteBudget(std::size_t bytes) : size_(bytes) {}
  struct Waiter {
    std::condition_variable_any cv;
  };
  void Give(std::size_t bytes);
  // Under mu_.
  bool Fits(std::size_t bytes) const { return used_ == 0 || used_ + bytes <= size_; }
  void WakeFirst();

  const std::size_t size_;
  mutable std::mutex mu_;
  std::size_t used_ = 0;        // guarded by mu_
  std::list<Waiter*> waiters_;  // guarded by mu_; first come first
};

}  // namespace halvo
