// A unit's journal as a runtime log: "journalctl -o json" read record by
// record.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "execx/line_stream.h"
#include "runtime/interfaces.h"

namespace halvo::systemd {

// The log entry of one line of "journalctl -o json": MESSAGE as text, or as
// the bytes of its array form (journald's form for a message that is not
// valid text); __REALTIME_TIMESTAMP in the host's zone; PRIORITY 0-3
// (emergency to error) as standard error, anything else as standard output.
// A line that is not a JSON object is passed on whole, source "system",
// without a time.
runtime::LogEntry JournalEntry(std::string_view line);

// journalctl's arguments for a unit's log.
std::vector<std::string> JournalArgs(const std::string& unit, const runtime::LogOptions& opts);

// A running journalctl. Next is called by one task at a time; Close may be
// called from another and kills journalctl's process group, so a followed
// journal leaves nothing running behind it.
class JournalStream : public runtime::LogStream {
 public:
  explicit JournalStream(std::unique_ptr<execx::LineStream> lines) : lines_(std::move(lines)) {}

  Result<runtime::LogEntry> Next(const Context& ctx) override;
  bool CanPark() const override { return lines_->CanPark(); }
  Result<bool> TakeOrPark(std::vector<runtime::LogEntry>& out, std::function<void()> wake) override;
  Result<void> Close() override;

 private:
  std::unique_ptr<execx::LineStream> lines_;
  // Reused from call to call.
  std::vector<std::string> records_;
};

// Starts journalctl for the unit under a context derived from ctx. Fails
// with "systemd: journalctl: <start failure>".
Result<std::unique_ptr<runtime::LogStream>> OpenJournal(const Context& ctx, const std::string& unit,
                                                        const runtime::LogOptions& opts);

}  // namespace halvo::systemd
