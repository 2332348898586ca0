#include "providers/systemd/journal.h"

#include <time.h>

#include <charconv>
#include <cstdint>

#include <boost/json/value.hpp>

#include "core/json.h"

namespace halvo::systemd {
namespace {

template <class Int>
bool parseInt(std::string_view s, Int& out) {
  // Accept an explicit plus sign, as strconv-style parsers do.
  if (s.starts_with('+')) s.remove_prefix(1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

Time localTimeFromMicros(std::int64_t micros) {
  std::int64_t secs = micros / 1'000'000;
  std::int64_t rest = micros % 1'000'000;
  if (rest < 0) {
    rest += 1'000'000;
    --secs;
  }
  std::int32_t offset = 0;
  const time_t t = static_cast<time_t>(secs);
  struct tm local {};
  if (localtime_r(&t, &local) != nullptr) offset = static_cast<std::int32_t>(local.tm_gmtoff);
  return Time::FromUnix(secs, static_cast<std::int32_t>(rest * 1000), offset);
}

const boost::json::string* stringField(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return nullptr;
  return it->value().if_string();
}

std::string messageBytes(const boost::json::value* v) {
  if (v == nullptr) return {};
  if (const auto* s = v->if_string()) return std::string(*s);
  std::string out;
  if (const auto* a = v->if_array()) {
    for (const auto& e : *a) {
      if (const auto* i = e.if_int64()) {
        out.push_back(static_cast<char>(*i));
      } else if (const auto* u = e.if_uint64()) {
        out.push_back(static_cast<char>(*u));
      } else if (const auto* d = e.if_double()) {
        out.push_back(static_cast<char>(static_cast<std::int64_t>(*d)));
      }
    }
  }
  return out;
}

}  // namespace

runtime::LogEntry journalEntry(std::string_view line) {
  runtime::LogEntry entry;
  auto parsed = json::Parse(line);
  const boost::json::object* record = parsed ? parsed->if_object() : nullptr;
  if (record == nullptr) {
    entry.source = runtime::kLogSourceSystem;
    entry.line.data = std::string(line);
    return entry;
  }
  auto msg = record->find("MESSAGE");
  entry.line.data = messageBytes(msg == record->end() ? nullptr : &msg->value());
  std::int64_t micros = 0;
  if (const auto* ts = stringField(*record, "__REALTIME_TIMESTAMP"); ts && parseInt(*ts, micros)) {
    entry.timestamp = localTimeFromMicros(micros);
  }
  int priority = 0;
  const auto* prio = stringField(*record, "PRIORITY");
  entry.source = prio && parseInt(*prio, priority) && priority <= 3 ? runtime::kLogSourceStderr
                                                                     : runtime::kLogSourceStdout;
  return entry;
}

std::vector<std::string> journalArgs(const std::string& unit, const runtime::LogOptions& opts) {
  std::vector<std::string> args = {"-u", unit, "--no-pager", "-o", "json",
                                   "-n", opts.tail >= 1 ? std::to_string(opts.tail) : "200"};
  if (opts.follow) args.emplace_back("-f");
  return args;
}

Result<runtime::LogEntry> journalStream::Next(const Context& ctx) {
  auto line = lines_->Next(ctx);
  if (!line) return Fail(line.error());
  return journalEntry(*line);
}

Result<void> journalStream::Close() {
  lines_->Close();
  return Ok();
}

Result<std::unique_ptr<runtime::LogStream>> openJournal(const Context& ctx, const std::string& unit,
                                                        const runtime::LogOptions& opts) {
  auto lines = execx::LineStream::Start(ctx, "journalctl", journalArgs(unit, opts));
  if (!lines) return Fail(Wrap("systemd: journalctl", lines.error()));
  return std::unique_ptr<runtime::LogStream>(std::make_unique<journalStream>(std::move(*lines)));
}

}  // namespace halvo::systemd
