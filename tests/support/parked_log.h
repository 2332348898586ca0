// Reading a log stream the way a parked follow does: TakeOrPark, and after
// a park nothing until its wake-up comes. A stream that only delivers while
// a thread waits in it, or that parks and is never woken, fails here.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/duration.h"
#include "core/error.h"
#include "runtime/interfaces.h"

namespace halvo::testsupport {

class ParkedLogReader {
 public:
  explicit ParkedLogReader(runtime::LogStream& logs) : logs_(logs) {}

  // One TakeOrPark: "took", "parked" or the error's text. After "parked"
  // call WaitForWake before the next one.
  std::string Step();
  // Whether the wake-up of the last park came within patience.
  bool WaitForWake(Duration patience);
  // Steps (waiting for each wake-up) until done holds for the lines taken,
  // or the stream ended (End() then says how). False when a wake-up did
  // not come within patience.
  bool ReadUntil(const std::function<bool(const std::vector<std::string>&)>& done, Duration patience);
  // Steps until the stream ends; false as ReadUntil.
  bool ReadToEnd(Duration patience);

  // The lines taken so far, as "source:text".
  const std::vector<std::string>& Lines() const { return lines_; }
  const std::vector<runtime::LogEntry>& Entries() const { return entries_; }
  // How many times the stream parked.
  int Parks() const { return parks_; }
  // The failure that ended the stream, once it did.
  const std::optional<Error>& End() const { return end_; }

 private:
  runtime::LogStream& logs_;
  std::vector<runtime::LogEntry> entries_;
  std::vector<std::string> lines_;
  int parks_ = 0;
  std::optional<Error> end_;

  std::mutex mu_;
  std::condition_variable woken_cv_;
  bool woken_ = false;  // guarded by mu_
};

}  // namespace halvo::testsupport
