#include "platform/logger.h"

#include <cmath>
#include <iostream>

#include <fmt/format.h>

#include "core/json_writer.h"
#include "core/quote.h"
#include "core/strings.h"

namespace halvo::logger {
namespace {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  // Reached only by a value that is none of the enumerators.
  return "INFO";
}

// JSON has no NaN or infinity; a log line should still show what was there
// instead of failing or printing null.
std::string NonFiniteText(double v) {
  // NaN has to be tested first: it compares false with 0 and would otherwise come out as "-Inf".
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

// A text value is written bare only when a reader can split the line on
// blanks and '=' and see exactly the characters it holds: not empty, no
// blank, '=' or '"', and nothing that Quote would escape (control and
// invisible characters, backslashes, invalid UTF-8).
bool NeedsQuoting(std::string_view text) {
  if (text.empty()) return true;
  bool ascii = true;
  // The bytes are read as unsigned because a signed char from 0x80 up would be negative, pass the
  // c < 0x20 test and force quotes on all non-ASCII text.
  for (unsigned char c : text) {
    if (c == ' ' || c == '=' || c == '"' || c == '\\' || c < 0x20 || c == 0x7f) return true;
    if (c >= 0x80) ascii = false;
  }
  if (ascii) return false;
  // Non-ASCII text is left to Quote's judgement: with the outer quote marks cut off, any
  // difference from the input means that something was escaped. Plain ASCII has returned above and
  // skips this extra string.
  const std::string quoted = Quote(text);
  return std::string_view(quoted).substr(1, quoted.size() - 2) != text;
}

void AppendText(std::string& out, std::string_view text) {
  if (NeedsQuoting(text)) {
    out += Quote(text);
  } else {
    out += text;
  }
}

// Merges several lambdas into one callable, so that std::visit calls the one whose parameter type
// matches the alternative held.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

Logger::Logger(Level level, Format format, std::ostream* out, TimeSource now)
    : level_(level), format_(format), now_(std::move(now)), out_(out) {}

void Logger::Log(Level level, std::string_view msg, std::span<const Attr> attrs) {
  if (!Enabled(level)) return;
  std::string line = format_ == Format::kJSON ? FormatJson(level, msg, attrs) : FormatText(level, msg, attrs);
  line += '\n';
  std::lock_guard lock(mu_);
  out_->write(line.data(), static_cast<std::streamsize>(line.size()));
  // Each line is flushed: the output is usually a pipe to the service
  // manager, and a record that sits in a buffer is lost when the process dies.
  out_->flush();
}

std::string Logger::FormatJson(Level level, std::string_view msg, std::span<const Attr> attrs) const {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("time");
  w.String(FormatRFC3339Millis(now_()));
  w.Key("level");
  w.String(LevelName(level));
  w.Key("msg");
  w.String(msg);
  for (const Attr& a : attrs) {
    w.Key(a.key);
    std::visit(Overloaded{
                   [&](std::string_view v) { w.String(v); },
                   [&](std::int64_t v) { w.Int(v); },
                   [&](std::uint64_t v) { w.Uint(v); },
                   [&](double v) {
                     if (std::isfinite(v)) {
                       w.Double(v);
                     } else {
                       w.String(NonFiniteText(v));
                     }
                   },
                   [&](bool v) { w.Bool(v); },
                   [&](Duration v) { w.Int(v.count()); },
                   [&](const halvo::Error* v) { w.String(v->Message()); },
               },
               a.value.Get());
  }
  w.EndObject();
  return out;
}

std::string Logger::FormatText(Level level, std::string_view msg, std::span<const Attr> attrs) const {
  std::string out = "time=";
  out += FormatRFC3339Millis(now_());
  out += " level=";
  out += LevelName(level);
  out += " msg=";
  AppendText(out, msg);
  for (const Attr& a : attrs) {
    out += ' ';
    AppendText(out, a.key);
    out += '=';
    std::visit(Overloaded{
                   [&](std::string_view v) { AppendText(out, v); },
                   [&](std::int64_t v) { out += fmt::format("{}", v); },
                   [&](std::uint64_t v) { out += fmt::format("{}", v); },
                   [&](double v) { out += std::isfinite(v) ? fmt::format("{}", v) : NonFiniteText(v); },
                   [&](bool v) { out += v ? "true" : "false"; },
                   [&](Duration v) { out += FormatDuration(v); },
                   [&](const halvo::Error* v) { AppendText(out, v->Message()); },
               },
               a.value.Get());
  }
  return out;
}

Result<std::shared_ptr<Logger>> New(std::string_view level, std::string_view format, std::ostream* out,
                                    TimeSource now) {
  Level lvl;
  // The lower-case copy serves only for matching, and the error quotes the caller's spelling.
  // "WARN" is accepted, while "warning" fails.
  const std::string l = ToLower(level);
  if (l.empty() || l == "info") {
    lvl = Level::kInfo;
  } else if (l == "debug") {
    lvl = Level::kDebug;
  } else if (l == "warn") {
    lvl = Level::kWarn;
  } else if (l == "error") {
    lvl = Level::kError;
  } else {
    return Fail(halvo::Error(fmt::format("unknown log level {}", Quote(level))));
  }

  Format fmt_kind;
  const std::string f = ToLower(format);
  if (f.empty() || f == "json") {
    fmt_kind = Format::kJSON;
  } else if (f == "text") {
    fmt_kind = Format::kText;
  } else {
    return Fail(halvo::Error(fmt::format("unknown log format {}", Quote(format))));
  }

  if (out == nullptr) out = &std::cout;
  // An empty std::function throws when called, so the default nullptr is replaced here, before the
  // first record needs a time.
  if (!now) now = [] { return Time::NowLocal(); };
  return std::make_shared<Logger>(lvl, fmt_kind, out, std::move(now));
}

}  // namespace halvo::logger
