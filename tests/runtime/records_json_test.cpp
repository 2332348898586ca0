/*
 * Pins the exact JSON text of the runtime records: key order, which empty fields are left out, and
 * how times, durations and bytes are written. Records are encoded and compared as whole strings,
 * so a reordered or renamed key fails too. One test also decodes, to show that a spec's config
 * survives the round trip.
 */
#include "runtime/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/json.h"
#include "support/matchers.h"

namespace halvo::runtime {
namespace {

// Returns an empty string after a failed encoding, so the comparison in the caller fails as well
// and nothing is dereferenced.
std::string Encode(const auto& v) {
  auto r = json::Encode(v);
  EXPECT_THAT(r, IsOk());
  return r ? *r : "";
}

TEST(RecordsJSON, EmptyFieldsAreOmittedOnlyWhereMarked) {
  EXPECT_EQ(Encode(StopOptions{}), "{}");
  EXPECT_EQ(Encode(RemoveOptions{}), "{}");
  // False and zero are written where they carry meaning: a reader sees "available":false here and
  // "exitCode":0 below, not a missing key.
  EXPECT_EQ(Encode(Availability{}), R"({"available":false})");
  EXPECT_EQ(Encode(Spec{.name = "web", .type = "daemon"}), R"({"name":"web","type":"daemon"})");
  EXPECT_EQ(Encode(FileRoot{.path = "/srv"}), R"({"path":"/srv"})");
  EXPECT_EQ(Encode(ExecResult{}), R"({"exitCode":0})");
  // A zero Time is not dropped but written as the first instant of year 1.
  EXPECT_EQ(Encode(LogOptions{}), R"({"follow":false,"tail":0,"since":"0001-01-01T00:00:00Z","timestamps":false})");
  EXPECT_EQ(Encode(Metrics{}), R"({"collectedAt":"0001-01-01T00:00:00Z","cpu":{"usagePercent":0,"throttledPeriods":0},)"
                               R"("memory":{"usageBytes":0,"limitBytes":0},"network":{"rxBytes":0,"txBytes":0},)"
                               R"("blockIo":{"readBytes":0,"writeBytes":0},"pids":0})");
}

// Keys follow the record's own order, not the alphabet. The unset message, exit code and start and
// finish times are absent, while restartCount appears even at 0.
TEST(RecordsJSON, DescriptorKeyOrderAndZeroTime) {
  Descriptor d{.id = "4f2a", .type = "docker", .name = "web"};
  d.status.state = kStateRunning;
  d.status.health = kHealthHealthy;
  EXPECT_EQ(Encode(d), R"({"id":"4f2a","type":"docker","name":"web","createdAt":"0001-01-01T00:00:00Z",)"
                       R"("status":{"state":"running","health":"healthy","restartCount":0}})");
}

TEST(RecordsJSON, KnownZeroValuesOfOptionalFieldsAreWritten) {
  // An exit code of 0 that the provider knows differs from one it does not.
  Status s{.state = kStateStopped,
           .health = kHealthUnknown,
           .message = "done",
           .exit_code = 0,
           .started_at = Time(),
           .finished_at = Time::FromUnix(1700000000, 500000000),
           .restart_count = 2};
  // Optional fields are left out when unset, not when zero, so the zero start time is written too.
  // The 500000000 nanoseconds shorten to ".5", without trailing zeros.
  EXPECT_EQ(Encode(s), R"({"state":"stopped","health":"unknown","message":"done","exitCode":0,)"
                       R"("startedAt":"0001-01-01T00:00:00Z","finishedAt":"2023-11-14T22:13:20.5Z","restartCount":2})");
}

TEST(RecordsJSON, FilledRecords) {
  // Durations are whole nanoseconds: 10 seconds become 10000000000.
  EXPECT_EQ(Encode(StopOptions{.timeout = std::chrono::seconds(10), .signal = "SIGINT"}),
            R"({"timeout":10000000000,"signal":"SIGINT"})");
  EXPECT_EQ(Encode(RemoveOptions{.force = true, .purge = true}), R"({"force":true,"purge":true})");
  // The line is raw bytes and may not be valid UTF-8, so it travels as base64: 68 69 ff in hex
  // becomes "aGn/".
  EXPECT_EQ(Encode(LogEntry{.source = kLogSourceStderr, .line = {"hi\xff"}}),
            R"({"timestamp":"0001-01-01T00:00:00Z","source":"stderr","line":"aGn/"})");
  EXPECT_EQ(Encode(FileRoot{.path = "/srv", .label = "data", .protect = {"a", "b/c"}}),
            R"({"path":"/srv","label":"data","protect":["a","b/c"]})");
}

TEST(RecordsJSON, SpecCarriesConfigUnparsed) {
  auto spec = json::Decode<Spec>(R"({"name":"web","type":"daemon","labels":{"k":"v"},"config":{"cmd":["a", 1]}})");
  ASSERT_THAT(spec, IsOk());
  EXPECT_EQ(spec->labels.at("k"), "v");
  // The config stays JSON text for the provider to interpret. Only the blank after the comma is
  // lost, and encoding embeds it as an object, not as a quoted string.
  EXPECT_EQ(spec->config.text, R"({"cmd":["a",1]})");
  EXPECT_EQ(Encode(*spec), R"({"name":"web","type":"daemon","labels":{"k":"v"},"config":{"cmd":["a",1]}})");
}

}  // namespace
}  // namespace halvo::runtime
