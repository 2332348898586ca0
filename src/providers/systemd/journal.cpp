#include "providers/systemd/journal.h"

#include <time.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/strings.h"

namespace halvo::systemd {
namespace {

template <class Int>
bool ParseInt(std::string_view s, Int& out) {
  // Accept an explicit plus sign, as strconv-style parsers do.
  if (s.starts_with('+')) s.remove_prefix(1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

Time LocalTimeFromMicros(std::int64_t micros) {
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

// The fields of a journal record that an entry needs. The message and the
// time are taken as whatever JSON they hold (a message that is no text is
// an array of bytes; a time of another type leaves the entry without one).
// The priority is a string, as journald always writes it: a record with
// any other priority is not journald's, and passes as a line of its own.
struct JournalRecord {
  json::RawJson message;
  json::RawJson realtime_timestamp;
  std::string priority;
  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("MESSAGE", self.message);
    v("__REALTIME_TIMESTAMP", self.realtime_timestamp);
    v("PRIORITY", self.priority);
  }
};

// The field's text when it is a JSON string.
std::optional<std::string> StringField(const json::RawJson& field) {
  if (field.empty()) return std::nullopt;
  auto text = json::Decode<std::string>(field.text);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The byte of one element of a binary message: elements that are not
// numbers are skipped.
std::optional<char> MessageByte(const json::RawJson& element) {
  if (element.empty()) return std::nullopt;
  if (auto i = json::Decode<std::int64_t>(element.text)) return static_cast<char>(*i);
  if (auto u = json::Decode<std::uint64_t>(element.text)) return static_cast<char>(*u);
  // A number beyond any integer (1e22, or one that is no number at all)
  // is no byte either; converting it would be undefined.
  if (auto d = json::Decode<double>(element.text); d && std::isfinite(*d) && std::fabs(*d) < 0x1p63) {
    return static_cast<char>(static_cast<std::int64_t>(*d));
  }
  return std::nullopt;
}

// journald writes a message that is not valid UTF-8 as an array of its
// bytes, a text one as a string.
std::string MessageBytes(const json::RawJson& message) {
  if (auto text = StringField(message)) return std::move(*text);
  std::string out;
  if (message.empty()) return out;
  auto elements = json::Decode<std::vector<json::RawJson>>(message.text);
  if (!elements) return out;
  for (const auto& e : *elements) {
    if (auto byte = MessageByte(e)) out.push_back(*byte);
  }
  return out;
}

}  // namespace

runtime::LogEntry JournalEntry(std::string_view line) {
  runtime::LogEntry entry;
  // Valid JSON that begins with a brace is an object; anything else
  // ("-- No entries --", a null) is a line of journalctl's own.
  auto record = TrimSpace(line).starts_with('{') ? json::Decode<JournalRecord>(line)
                                                 : Result<JournalRecord>(Fail(json::kErrNotObject));
  if (!record) {
    entry.source = runtime::kLogSourceSystem;
    entry.line.data = std::string(line);
    return entry;
  }
  entry.line.data = MessageBytes(record->message);
  std::int64_t micros = 0;
  if (auto ts = StringField(record->realtime_timestamp); ts && ParseInt(*ts, micros)) {
    entry.timestamp = LocalTimeFromMicros(micros);
  }
  int priority = 0;
  entry.source =
      ParseInt(record->priority, priority) && priority <= 3 ? runtime::kLogSourceStderr : runtime::kLogSourceStdout;
  return entry;
}

std::vector<std::string> JournalArgs(const std::string& unit, const runtime::LogOptions& opts) {
  std::vector<std::string> args = {
      "-u", unit, "--no-pager", "-o", "json", "-n", opts.tail >= 1 ? std::to_string(opts.tail) : "200"};
  if (opts.follow) args.emplace_back("-f");
  return args;
}

Result<runtime::LogEntry> JournalStream::Next(const Context& ctx) {
  auto line = lines_->Next(ctx);
  if (!line) return Fail(line.error());
  return JournalEntry(*line);
}

Result<bool> JournalStream::TakeOrPark(std::vector<runtime::LogEntry>& out, std::function<void()> wake) {
  records_.clear();
  auto more = lines_->TakeOrPark(records_, std::move(wake));
  if (!more) return Fail(more.error());
  for (const auto& record : records_) out.push_back(JournalEntry(record));
  return *more;
}

Result<void> JournalStream::Close() {
  lines_->Close();
  return Ok();
}

Result<std::unique_ptr<runtime::LogStream>> OpenJournal(const Context& ctx, const std::string& unit,
                                                        const runtime::LogOptions& opts) {
  auto lines = execx::LineStream::Start(ctx, "journalctl", JournalArgs(unit, opts));
  if (!lines) return Fail(Wrap("systemd: journalctl", lines.error()));
  return std::unique_ptr<runtime::LogStream>(std::make_unique<JournalStream>(std::move(*lines)));
}

}  // namespace halvo::systemd
