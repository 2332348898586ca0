// Finding a plugin's response among what it prints.
#pragma once

#include <cstddef>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "platform/fd.h"

namespace halvo::plugin {

// The longest response line a plugin may write.
inline constexpr std::size_t kMaxResponseLine = 8 << 20;

// Reads out through 64 KiB reads until the first line that begins with "{"
// and returns it without its terminator (a line feed, optionally preceded
// by a carriage return; the output's end also ends a last line). Lines that
// are empty or begin otherwise (banners, progress) are skipped.
// Fails with kErrEof when the output ends before such a line, with
// "response line exceeds <limit> bytes" when any line is longer than
// limit, and with ctx's error (wrapped) when ctx ends first.
Result<std::string> ReadResponseLine(const Context& ctx, FdStream& out, std::size_t limit = kMaxResponseLine);

}  // namespace halvo::plugin
