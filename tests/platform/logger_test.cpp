/*
 * Verifies the exact bytes the logger writes in its JSON and text formats, along with level
 * filtering, the words New accepts and writing from several threads. The fixture hands New a
 * string stream and a fixed clock, which makes whole records comparable, time included. The
 * LoggerNew tests call New directly and leave out the clock, so they run on the default one. JSON
 * lines are parsed back where the meaning matters and compared raw where the spelling does.
 */
#include "platform/logger.h"

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "support/matchers.h"

namespace halvo::logger {
namespace {

using namespace std::chrono_literals;

// A distinct string type, used to show that such values are logged as a plain string:
// Kind("docker") comes out as "docker".
struct Kind : StrongString<Kind> {
  using StrongString::StrongString;
};

// 2026-08-03T01:47:52.987654321Z shown at +02:00; the fraction is cut, not rounded.
Time FixedTime() { return Time::FromUnix(1785721672, 987654321, 2 * 3600); }
// The offset of 2 * 3600 seconds moves 01:47:52 to 03:47:52. Rounding .987654321 would have given
// .988.
constexpr std::string_view kFixedTime = "2026-08-03T03:47:52.987+02:00";

class LoggerTest : public ::testing::Test {
 protected:
  // The logger writes through a pointer to out_, so the stream must outlive it; as a fixture
  // member it outlasts the log held by a test body.
  std::shared_ptr<Logger> Make(std::string_view level, std::string_view format) {
    auto log = New(level, format, &out_, FixedTime);
    EXPECT_THAT(log, IsOk());
    return *log;
  }
  // Splits everything written so far. A raw line break inside a record would show up as an extra
  // entry, which is what the line counts rely on.
  std::vector<std::string> Lines() const {
    std::vector<std::string> result;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
  }
  std::ostringstream out_;
};

TEST_F(LoggerTest, JSONRecordHasTimeLevelMsgThenAttributesInOrder) {
  auto log = Make("info", "json");
  const Error err("dial: connection refused");
  // The keys run from "zeta" to "alpha" so that sorted output would fail the comparison.
  log->Warn("control-plane connection lost", {{"zeta", "z"},
                                              {"err", err},
                                              {"retry_in", 2s},
                                              {"type", Kind("docker")},
                                              {"count", -3},
                                              {"bytes", std::uint64_t{18446744073709551615u}},
                                              {"ratio", 0.25},
                                              {"ok", true},
                                              {"alpha", std::string("a")}});
  // JSON gives a duration as an integer of nanoseconds, so 2s becomes 2000000000. The "bytes"
  // value is the largest 64-bit unsigned number, which a detour through a signed integer or a
  // double would change.
  EXPECT_EQ(out_.str(), std::string(R"({"time":")") + std::string(kFixedTime) +
                            R"(","level":"WARN","msg":"control-plane connection lost","zeta":"z",)"
                            R"("err":"dial: connection refused","retry_in":2000000000,"type":"docker","count":-3,)"
                            R"("bytes":18446744073709551615,"ratio":0.25,"ok":true,"alpha":"a"})"
                            "\n");
}

TEST_F(LoggerTest, JSONEscapesAndStaysOnOneLine) {
  // Empty words select defaults: the Info record below is written, and it parses as JSON.
  auto log = Make("", "");
  // 0.0 / 0.0 is NaN, for which JSON has no number, so it is expected as the string "NaN".
  log->Info("a \"quoted\"\nmsg", {{"err", Error("first\nsecond")}, {"path", "C:\\x<y>"}, {"nan", 0.0 / 0.0}});
  ASSERT_EQ(Lines().size(), 1u);
  // The line is valid JSON and carries the exact texts.
  auto v = boost::json::parse(Lines()[0]).as_object();
  EXPECT_EQ(v["msg"].as_string(), "a \"quoted\"\nmsg");
  EXPECT_EQ(v["err"].as_string(), "first\nsecond");
  EXPECT_EQ(v["path"].as_string(), "C:\\x<y>");
  EXPECT_EQ(v["nan"].as_string(), "NaN");
  EXPECT_NE(Lines()[0].find(R"(\u003cy\u003e)"), std::string::npos) << Lines()[0];
}

TEST_F(LoggerTest, TextRecordQuotesOnlyWhereNeeded) {
  auto log = Make("debug", "text");
  log->Info("starting halvo agent", {{"version", "v0.0.0-dev"},
                                     {"empty", ""},
                                     {"blank", "a b"},
                                     {"eq", "a=b"},
                                     {"quote", "say \"hi\""},
                                     {"tab", "a\tb"},
                                     {"utf8", "grüße"},
                                     {"nbsp", "a\u00a0b"},
                                     {"retry_in", 1500ms},
                                     {"err", Error("first\nsecond")},
                                     {"n", 42},
                                     {"ok", false}});
  // Quotes appear around the empty value and those with a blank, an equals sign, a quote, a
  // control character or a no-break space; the letters of "grüße" stay bare. Durations are
  // readable here, 1.5s for 1500ms, unlike the nanoseconds in JSON.
  EXPECT_EQ(out_.str(), std::string("time=") + std::string(kFixedTime) +
                            R"( level=INFO msg="starting halvo agent" version=v0.0.0-dev empty="" blank="a b")"
                            R"( eq="a=b" quote="say \"hi\"" tab="a\tb" utf8=grüße nbsp="a\u00a0b")"
                            R"( retry_in=1.5s err="first\nsecond" n=42 ok=false)"
                            "\n");
}

TEST_F(LoggerTest, DropsRecordsBelowTheLevel) {
  struct Case {
    const char* level;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"debug", {"DEBUG", "INFO", "WARN", "ERROR"}},
      {"info", {"INFO", "WARN", "ERROR"}},
      {"warn", {"WARN", "ERROR"}},
      {"error", {"ERROR"}},
  };
  for (const auto& c : cases) {
    // The cases share one stream, so records of the previous level must be cleared before Lines()
    // is read.
    out_.str("");
    auto log = Make(c.level, "json");
    log->Debug("m");
    log->Info("m");
    log->Warn("m");
    log->Error("m");
    std::vector<std::string> got;
    for (const auto& line : Lines()) {
      got.emplace_back(boost::json::parse(line).at("level").as_string());
    }
    EXPECT_EQ(got, c.want) << c.level;
  }
}

TEST(LoggerNew, IsLenientAboutCaseAndEmptiness) {
  std::ostringstream out;
  for (const char* level : {"", "info", "INFO", "Debug", "WARN", "error"}) {
    for (const char* format : {"", "json", "JSON", "Text"}) {
      EXPECT_TRUE(New(level, format, &out)) << level << "/" << format;
    }
  }
}

TEST(LoggerNew, RejectsUnknownWords) {
  std::ostringstream out;
  // The other word is valid in both calls, so the error can only concern the one under test. It is
  // quoted back in the caller's spelling.
  auto bad_level = New("Verbose", "json", &out);
  EXPECT_THAT(bad_level, IsError(R"(unknown log level "Verbose")"));
  auto bad_format = New("info", "XML", &out);
  EXPECT_THAT(bad_format, IsError(R"(unknown log format "XML")"));
}

TEST(LoggerNew, DefaultClockWritesLocalTimeWithMilliseconds) {
  std::ostringstream out;
  auto log = New("info", "json", &out);
  ASSERT_TRUE(log);
  (*log)->Info("tick");
  auto v = boost::json::parse(out.str()).as_object();
  const std::string time(v["time"].as_string());
  // The time of day and zone depend on the machine, so only the shape is checked: exactly three
  // fraction digits, then Z or a numeric offset.
  EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d))"))) << time;
}

TEST_F(LoggerTest, ConcurrentRecordsNeverInterleave) {
  auto log = Make("info", "json");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while earlier threads are still running.
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) log->Info("tick", {{"thread", t}, {"i", i}, {"pad", std::string(100, 'x')}});
    });
  }
  // The stream may only be read once the writers have finished.
  for (auto& th : threads) th.join();
  auto all = Lines();
  // 4 threads times 200 records make 800 lines. Mixed output would upset this count or leave a
  // line that does not parse; the 100-character pad makes each record longer and an overlap more
  // likely.
  ASSERT_EQ(all.size(), 800u);
  for (const auto& line : all) {
    EXPECT_NO_THROW(boost::json::parse(line)) << line;
  }
}

}  // namespace
}  // namespace halvo::logger
