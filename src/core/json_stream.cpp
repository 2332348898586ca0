/*
 * Runs arriving bytes through one Boost.JSON parser kept across calls, and rewrites each finished
 * value through the Writer before handing it to the callback.
 */
#include "core/json_stream.h"

#include <fmt/format.h>
#include <boost/json/stream_parser.hpp>

#include "core/strings.h"

namespace halvo::json {

namespace {

boost::json::parse_options Options() {
  boost::json::parse_options opts;
  opts.max_depth = kMaxDepth;
  opts.allow_invalid_utf8 = true;  // as for a single document
  return opts;
}

// JSON's white space between values.
constexpr std::string_view kBlanks = " \t\r\n";

}  // namespace

struct ValueStream::Parser {
  boost::json::stream_parser parser{{}, Options()};
};

ValueStream::ValueStream() : parser_(std::make_unique<Parser>()) {}
ValueStream::~ValueStream() = default;

Result<void> ValueStream::Feed(std::string_view bytes, const std::function<Result<void>(RawJson)>& on_value) {
  auto& p = parser_->parser;
  while (!bytes.empty()) {
    boost::system::error_code ec;
    // Stops after one complete value: of '{}{"a"' the first pass takes '{}' and delivers it, the
    // second leaves '{"a"' in the parser for the next call.
    const std::size_t used = p.write_some(bytes.data(), bytes.size(), ec);
    if (ec) return Fail(Error(fmt::format("json: {}", ec.message())));
    // White space alone, such as a newline after the last value, must not count as a value begun.
    if (!Trim(bytes.substr(0, used), kBlanks).empty()) pending_ = true;
    bytes.remove_prefix(used);
    if (!p.done()) continue;
    const boost::json::value v = p.release();
    p.reset();
    pending_ = false;
    RawJson raw;
    Writer w(raw.text);
    detail::WriteValue(w, v);
    if (!w.Ok()) return Fail(Error("json: number out of range"));
    if (auto r = on_value(std::move(raw)); !r) return r;
  }
  return Ok();
}

}  // namespace halvo::json
