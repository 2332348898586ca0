// Concatenated JSON values read as they arrive.
//
// Some peers answer with a sequence of JSON values rather than one (the
// Docker Engine's image pull reports its progress that way, for minutes).
// A ValueStream takes the bytes in pieces of any size and hands over each
// value as soon as it is complete, as compact text in this codec's
// conventions, so that the sequence is never held whole.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace halvo::json {

class ValueStream {
 public:
  ValueStream();
  ~ValueStream();
  ValueStream(const ValueStream&) = delete;
  ValueStream& operator=(const ValueStream&) = delete;

  // Reads bytes and calls on_value with each value they complete, in order.
  // Fails on text that is not JSON ("json: " messages) and with the first
  // failure of on_value, after which the stream is not to be fed again.
  Result<void> Feed(std::string_view bytes, const std::function<Result<void>(RawJson)>& on_value);

  // Whether a value has begun and not yet ended: at the end of the input,
  // a truncated sequence.
  bool Pending() const { return pending_; }

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
  bool pending_ = false;
};

}  // namespace halvo::json
