#include "providers/systemd/units.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "providers/systemd/journal.h"
#include "support/matchers.h"

namespace halvo::systemd {
namespace {

using ::testing::ElementsAre;

// The name must match from end to end: a missing stem, a leading dash, a slash, a semicolon or a
// trailing blank each refuses it, and nothing is trimmed first. In the target row the C++ escape
// yields one real backslash, as in x\x2dy, which is allowed.
TEST(UnitName, AcceptsTheFiveSuffixesAndRefusesTheRest) {
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {
      {"nginx.service", true},
      {"backup.timer", true},
      {"getty@tty1.service", true},
      {"dev-sda1.mount", true},
      {"a.b.socket", true},
      {"x\\x2dy:z_w.target", true},
      {"nginx", false},
      {"a/b.service", false},
      {"-x.service", false},
      {".service", false},
      {"nginx.device", false},
      {"nginx.service ", false},
      {"x;rm.service", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUnitName(c.name), c.valid) << c.name;
}

// Both active and reloading map to running, and a word outside the mapping, such as maintenance,
// becomes unknown instead of failing the list. The extra "job" key in the first row is accepted.
TEST(ListUnits, MapsActiveStateAndKeepsOrder) {
  auto d = ParseListUnits(R"([
    {"unit":"a.service","load":"loaded","active":"active","sub":"running","job":"","description":"A"},
    {"unit":"b.service","load":"loaded","active":"reloading","sub":"reload","description":"B"},
    {"unit":"c.service","load":"not-found","active":"inactive","sub":"dead","description":"C"},
    {"unit":"d.service","load":"loaded","active":"failed","sub":"failed","description":"D"},
    {"unit":"e.service","load":"loaded","active":"activating","sub":"start","description":"E"},
    {"unit":"f.service","load":"loaded","active":"deactivating","sub":"stop","description":"F"},
    {"unit":"g.service","load":"loaded","active":"maintenance","sub":"x","description":"G"}])");
  // This must stop the test on failure, because the loop below dereferences the result.
  ASSERT_THAT(d, IsOk());
  std::vector<std::string> states, messages;
  for (const auto& x : *d) {
    states.push_back(x.status.state.str());
    messages.push_back(x.status.message);
    EXPECT_EQ(x.type, kType);
    EXPECT_EQ(x.id.str(), x.name);
    EXPECT_EQ(x.status.health, runtime::kHealthUnknown);
    // The list carries no creation time and no health, so both stay at their neutral values.
    EXPECT_TRUE(x.created_at.IsZero());
  }
  EXPECT_THAT(states, ElementsAre("running", "running", "stopped", "failed", "starting", "stopping", "unknown"));
  // Since reloading is folded into running, the message is where the difference survives, as the
  // active word with the sub state in parentheses.
  EXPECT_EQ(messages[1], "reloading (reload)");
  // The whole map is compared, so exactly these two labels may appear. A unit that is not-found is
  // still listed, with its load state as a label.
  EXPECT_EQ((*d)[2].labels, (std::map<std::string, std::string>{{"description", "C"}, {"load", "not-found"}}));
  // Text that is not JSON and a JSON object in place of the array are both errors, not empty
  // lists.
  EXPECT_THAT(ParseListUnits("not json"), IsError(::testing::_));
  EXPECT_THAT(ParseListUnits(R"({"unit":"a"})"), IsError(::testing::_));
}

// ExecStart keeps the later equals signs in its value and loses only the blanks around the line. A
// line without an equals sign is dropped, while "Empty=" keeps its key with an empty value, so
// set-but-empty differs from absent.
TEST(Properties, SplitsAtTheFirstEqualsAndLaterLinesWin) {
  auto p = ParseProperties(
      "Id=a.service\n  ExecStart={ path=/bin/x ; argv[]=/bin/x a=b }  \nnoequals\n"
      "Id=b.service\nEmpty=\n");
  EXPECT_EQ(p, (std::map<std::string, std::string>{
                   {"Id", "b.service"}, {"ExecStart", "{ path=/bin/x ; argv[]=/bin/x a=b }"}, {"Empty", ""}}));
}

TEST(Properties, VersionRootsAndMetrics) {
  // The version is the second word of the first line, without the package version in parentheses.
  // With no second word the result is empty.
  EXPECT_EQ(VersionFromOutput("systemd 252 (252.39-1~deb12u2)\n+PAM +AUDIT\n"), "252");
  EXPECT_EQ(VersionFromOutput("systemd\n"), "");
  EXPECT_EQ(VersionFromOutput(""), "");

  // At most one leading "-" or "!" is dropped, and what remains must be an absolute path. So
  // "!-/srv/app" leaves "-/srv/app", which is refused and gives an empty root.
  EXPECT_EQ(WorkingDirectoryRoot("/srv/app"), "/srv/app");
  EXPECT_EQ(WorkingDirectoryRoot("-/srv/app"), "/srv/app");
  EXPECT_EQ(WorkingDirectoryRoot("!/srv/app"), "/srv/app");  // how systemctl show prints it
  EXPECT_EQ(WorkingDirectoryRoot("!-/srv/app"), "");
  EXPECT_EQ(WorkingDirectoryRoot("~"), "");
  EXPECT_EQ(WorkingDirectoryRoot(""), "");
  EXPECT_EQ(WorkingDirectoryRoot("-"), "");
  EXPECT_EQ(WorkingDirectoryRoot("srv"), "");

  const Time now = Time::FromUnix(1700000000, 0);
  auto m = MetricsFromProperties({{"MemoryCurrent", "1048576"}, {"TasksCurrent", "3"}}, now);
  EXPECT_EQ(m.memory.usage_bytes, 1048576u);
  EXPECT_EQ(m.pids, 3u);
  // The collection time is the one passed in, which keeps the function independent of the clock.
  EXPECT_EQ(m.collected_at, now);
  // Values that are not plain unsigned numbers count as 0. A negative task count must not wrap
  // round to a huge unsigned one.
  m = MetricsFromProperties({{"MemoryCurrent", "[not set]"}, {"TasksCurrent", "-1"}}, now);
  EXPECT_EQ(m.memory.usage_bytes, 0u);
  EXPECT_EQ(m.pids, 0u);
}

TEST(Journal, RecordsBecomeEntries) {
  struct Case {
    const char* line;
    std::string text;
    const char* source;
  } cases[] = {
      {R"({"MESSAGE":"hello","PRIORITY":"6"})", "hello", "stdout"},
      {R"({"MESSAGE":[104,105],"PRIORITY":"3"})", "hi", "stderr"},
      {R"({"MESSAGE":[104,"x",null,105,255]})", std::string("hi\xff"), "stdout"},
      {R"({"MESSAGE":[104,1e22,-1e300,105.0]})", "hi", "stdout"},
      {R"({"MESSAGE":"x","PRIORITY":"4"})", "x", "stdout"},
      {R"({"MESSAGE":"x","PRIORITY":"0"})", "x", "stderr"},
      {R"({"MESSAGE":"x","PRIORITY":"err"})", "x", "stdout"},
      {R"({"MESSAGE":"x","PRIORITY":null})", "x", "stdout"},
      // A priority that is no string makes the line no journal record.
      {R"({"MESSAGE":"x","PRIORITY":3})", R"({"MESSAGE":"x","PRIORITY":3})", "system"},
      {R"({"MESSAGE":{"a":1}})", "", "stdout"},
      {R"({"MESSAGE":null})", "", "stdout"},
      {"-- No entries --", "-- No entries --", "system"},
      {R"(["not","an","object"])", R"(["not","an","object"])", "system"},
  };
  for (const auto& c : cases) {
    auto e = JournalEntry(c.line);
    EXPECT_EQ(e.line.data, c.text) << c.line;
    EXPECT_EQ(e.source.str(), c.source) << c.line;
  }
}

TEST(Journal, TimestampInMicrosecondsInTheLocalZone) {
  ::setenv("TZ", "HLV-1", 1);  // one hour east of UTC, no zone files needed
  ::tzset();
  // The entry has to be built while TZ is set, because the offset is taken from the local zone.
  // 1700000000123456 microseconds split into 1700000000 seconds and 123456 microseconds, which is
  // 123456000 nanoseconds; the zone changes the offset but not the instant.
  auto e = JournalEntry(R"({"MESSAGE":"m","__REALTIME_TIMESTAMP":"1700000000123456"})");
  EXPECT_EQ(e.timestamp.UnixSeconds(), 1700000000);
  EXPECT_EQ(e.timestamp.Nanos(), 123456000);
  EXPECT_EQ(e.timestamp.OffsetSeconds(), 3600);
  ::unsetenv("TZ");
  ::tzset();
  // The timestamp is read only from a string of digits. Other text, or the same number without
  // quotes, leaves the time zero and still yields an entry.
  EXPECT_TRUE(JournalEntry(R"({"MESSAGE":"m","__REALTIME_TIMESTAMP":"soon"})").timestamp.IsZero());
  EXPECT_TRUE(JournalEntry(R"({"MESSAGE":"m","__REALTIME_TIMESTAMP":1700000000123456})").timestamp.IsZero());
}

// A tail of 0 (the default) or below asks for 200 lines, so the output is bounded even when the
// caller sets nothing. "-f" is added last and only when following.
TEST(Journal, Arguments) {
  runtime::LogOptions o;
  EXPECT_THAT(JournalArgs("a.service", o), ElementsAre("-u", "a.service", "--no-pager", "-o", "json", "-n", "200"));
  o.tail = 20;
  o.follow = true;
  EXPECT_THAT(JournalArgs("a.service", o),
              ElementsAre("-u", "a.service", "--no-pager", "-o", "json", "-n", "20", "-f"));
  o.tail = -5;
  o.follow = false;
  EXPECT_THAT(JournalArgs("a.service", o), ElementsAre("-u", "a.service", "--no-pager", "-o", "json", "-n", "200"));
}

}  // namespace
}  // namespace halvo::systemd
