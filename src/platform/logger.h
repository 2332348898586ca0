// The structured logger shared by every module.
//
// A record is a level, a fixed lower-case message and an ordered list of
// key-value attributes, written as one line:
//
//   log->Info("starting halvo agent", {{"version", v.version}, {"commit", v.commit}});
//   log->Warn("control-plane connection lost", {{"err", err}, {"retry_in", delay}});
//
// JSON form:
//   {"time":"2026-08-03T01:47:52.123+02:00","level":"INFO","msg":"...","version":"v0.6.1"}
// text form:
//   time=2026-08-03T01:47:52.123+02:00 level=INFO msg="starting halvo agent" version=v0.6.1
//
// Durations are integer nanoseconds in JSON and unit text ("2s") in text;
// errors are their message. Records below the configured level are dropped
// before anything is formatted.
//
// A Logger is thread-safe: each record is formatted by the calling thread
// and written as one whole line under a lock, then flushed.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/duration.h"
#include "core/error.h"
#include "core/strong_string.h"
#include "core/time.h"

namespace halvo::logger {

enum class Level { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };
enum class Format { kJSON, kText };

// An attribute's value. It refers to the caller's strings and error
// without copying, so an Attr lives only for the call it is passed to.
// The constructors are implicit on purpose: attributes read {"key", value}.
// NOLINTBEGIN(google-explicit-constructor)
class Value {
 public:
  Value(std::string_view v) : v_(v) {}
  Value(const std::string& v) : v_(std::string_view(v)) {}
  Value(const char* v) : v_(std::string_view(v)) {}
  template <StrongStringLike S>
  Value(const S& v) : v_(std::string_view(v.str())) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, char>)
  Value(T v) : v_(static_cast<std::int64_t>(v)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T v) : v_(static_cast<std::uint64_t>(v)) {}
  Value(double v) : v_(v) {}
  Value(bool v) : v_(v) {}
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> v) : v_(std::chrono::duration_cast<Duration>(v)) {}
  Value(const Error& v) : v_(&v) {}

  using Variant = std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool, Duration, const Error*>;
  const Variant& Get() const { return v_; }

 private:
  Variant v_;
};
// NOLINTEND(google-explicit-constructor)

struct Attr {
  std::string_view key;
  Value value;
};

// Where the "time" of a record comes from; the local wall clock by default.
using TimeSource = std::function<Time()>;

class Logger {
 public:
  // Use New(); public for std::make_shared.
  Logger(Level level, Format format, std::ostream* out, TimeSource now);

  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kDebug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kInfo, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kWarn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kError, msg, attrs); }

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
    Log(level, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }
  // The same for a list of attributes built at run time.
  void Log(Level level, std::string_view msg, std::span<const Attr> attrs);
  // Whether records at `level` are written.
  bool Enabled(Level level) const { return level >= level_; }

 private:
  std::string FormatJson(Level level, std::string_view msg, std::span<const Attr> attrs) const;
  std::string FormatText(Level level, std::string_view msg, std::span<const Attr> attrs) const;

  const Level level_;
  const Format format_;
  const TimeSource now_;
  std::mutex mu_;  // guards writes to out_
  std::ostream* const out_;
};

// A logger at `level` ("debug", "info", "warn", "error"; any letter case;
// empty means info) in `format` ("json" or "text"; any letter case; empty
// means json), writing to `out`, or to standard output when out is null.
// `out` must outlive the logger. Fails with `unknown log level "X"` or
// `unknown log format "X"`.
Result<std::shared_ptr<Logger>> New(std::string_view level, std::string_view format, std::ostream* out,
                                    TimeSource now = nullptr);

}  // namespace halvo::logger
