/*
 * Checks the readers of host statistics, most of them against small fake proc, sys and etc trees.
 * A test writes the files it needs under a temporary directory, builds a HostStats on those roots
 * and compares the parsed values or the failure. Tables cover malformed, missing and overflowing
 * input for each kind of file. CPU percentage depends on state, since a reading is compared with
 * an earlier sample, so its tests fix the order of writes and calls. A few tests use the machine's
 * real trees and therefore check bounds, not exact values.
 */
#include "host/host_facts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace halvo::host {
namespace {

namespace fs = std::filesystem;

// A fake host: empty proc, sys and etc trees in a fresh temporary directory,
// filled by each test with just the files it is about.
class FakeHost : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "hoststat-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it gets the string's own writable buffer, and root_
    // is set only after it succeeded.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr) << "mkdtemp: " << std::strerror(errno);
    root_ = tmpl;
    for (const char* dir : {"proc", "sys", "etc"}) fs::create_directories(root_ / dir);
  }
  void TearDown() override {
    // With an error code remove_all reports a failure instead of throwing, so cleaning up cannot
    // turn a finished test into a failed one.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  HostRoots Roots() const {
    return HostRoots{
        .proc = (root_ / "proc").string(), .sys = (root_ / "sys").string(), .etc = (root_ / "etc").string()};
  }

  // Writes text to root/relative, creating the directories on the way.
  void Write(const std::string& relative, const std::string& text) {
    fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    // The unnamed stream closes at the end of the statement, so the text is in the file before a
    // reader opens it. Truncation lets one test write the same file for case after case.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  void Remove(const std::string& relative) { fs::remove_all(root_ / relative); }
  void MakeDir(const std::string& relative) { fs::create_directories(root_ / relative); }

  fs::path root_;
};

// ---------------------------------------------------------------- host facts

std::string RealHostname() {
  char name[HOST_NAME_MAX + 1] = {};
  ::gethostname(name, sizeof name - 1);
  // The array starts zeroed and its last byte was kept back from the call, so the name is
  // terminated even if it was cut short.
  return name;
}

// An absent optional means the file is not written at all, which differs from a file with useless
// content. Rows that expect a failure leave out the fields after ok, as the test returns before
// comparing them.
struct FactsCase {
  const char* name;
  std::optional<std::string> hostname_file;
  std::optional<std::string> osrelease_file;
  std::optional<std::string> os_release;
  bool ok;
  std::string hostname;  // "*" means the machine's own name
  std::string distribution;
  std::string version;
  std::string os_version;
  std::string kernel;
};

class FactsTest : public FakeHost, public ::testing::WithParamInterface<FactsCase> {};

TEST_P(FactsTest, ReadsNameDistributionAndKernel) {
  const FactsCase& c = GetParam();
  if (c.hostname_file) Write("proc/sys/kernel/hostname", *c.hostname_file);
  if (c.osrelease_file) Write("proc/sys/kernel/osrelease", *c.osrelease_file);
  if (c.os_release) Write("etc/os-release", *c.os_release);

  // Built after the files are written, so that the tree is complete whatever is read in the
  // constructor and whatever later.
  HostStats stats(Roots());
  auto facts = stats.Facts();
  // A row with ok set must have a value before the fields are read through facts, hence an
  // assertion that ends the test.
  ASSERT_EQ(facts.has_value(), c.ok) << (facts ? "" : facts.error().Message());
  if (!c.ok) return;
  EXPECT_EQ(facts->hostname, c.hostname == "*" ? RealHostname() : c.hostname);
  EXPECT_EQ(facts->distribution, c.distribution);
  EXPECT_EQ(facts->distribution_version, c.version);
  EXPECT_EQ(facts->OsVersion(), c.os_version);
  EXPECT_EQ(facts->kernel_release, c.kernel);
}

// The distribution comes from ID, not from NAME or ID_LIKE, and keys match whole: VERSION_IDX is
// not VERSION_ID. Quotes are removed and escapes undone, so VERSION_ID="9.\"3\"" reads as 9."3". A
// missing or malformed os-release leaves empty fields, but a kernel release that is missing or
// only blanks fails the reading. The lambda's result becomes part of the test name, so case names
// are limited to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Trees, FactsTest,
    ::testing::Values(
        FactsCase{
            "double_quoted", "web-1\n", "6.1.0-18-amd64\n",
            "PRETTY_NAME=\"Ubuntu 22.04.4 LTS\"\nNAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\nID=ubuntu\nID_LIKE=debian\n",
            true, "web-1", "ubuntu", "22.04", "ubuntu 22.04", "6.1.0-18-amd64"},
        FactsCase{"single_quotes_comments_escapes", "db\n", "5.15.0\n",
                  "# comment\n\n  ID='rhel'\nVERSION_ID=\"9.\\\"3\\\"\"\nVERSION_IDX=1\n", true, "db", "rhel",
                  "9.\"3\"", "rhel 9.\"3\"", "5.15.0"},
        // Rolling distributions have no VERSION_ID: no trailing blank.
        FactsCase{"no_version_id", "arch-box", "6.7.4-arch1-1", "ID=arch\nNAME=\"Arch Linux\"\n", true, "arch-box",
                  "arch", "", "arch", "6.7.4-arch1-1"},
        FactsCase{"no_os_release_is_not_a_failure", "h\n", "6.1.0\n", std::nullopt, true, "h", "", "", "", "6.1.0"},
        FactsCase{"malformed_os_release", "h\n", "6.1.0\n", "\x01\x02garbage\n=\nID\n", true, "h", "", "", "", "6.1.0"},
        FactsCase{"hostname_falls_back_to_gethostname", std::nullopt, "6.1.0\n", "ID=debian\nVERSION_ID=\"12\"\n", true,
                  "*", "debian", "12", "debian 12", "6.1.0"},
        FactsCase{"empty_hostname_file_falls_back", "\n", "6.1.0\n", std::nullopt, true, "*", "", "", "", "6.1.0"},
        FactsCase{"no_kernel_release_fails", "h\n", std::nullopt, "ID=debian\n", false},
        FactsCase{"empty_kernel_release_fails", "h\n", " \n", "ID=debian\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

// -------------------------------------------------------------------- memory

struct MemoryCase {
  const char* name;
  std::string meminfo;
  bool ok;
  // In bytes, while the file's text is in kB.
  MemoryStats want;
};

class MemoryTest : public FakeHost, public ::testing::WithParamInterface<MemoryCase> {};

TEST_P(MemoryTest, ReadsMeminfo) {
  const MemoryCase& c = GetParam();
  Write("proc/meminfo", c.meminfo);
  // The reader is a temporary, but the result holds its own numbers and outlives it.
  auto mem = HostStats(Roots()).Memory();
  ASSERT_EQ(mem.has_value(), c.ok) << (mem ? "" : mem.error().Message());
  if (!c.ok) return;
  EXPECT_EQ(mem->total, c.want.total);
  EXPECT_EQ(mem->available, c.want.available);
  EXPECT_EQ(mem->swap_total, c.want.swap_total);
  EXPECT_EQ(mem->swap_free, c.want.swap_free);
}

// The kernel's "kB" in meminfo means 1024 bytes, so "1000 kB" must come out as 1024000.
constexpr std::uint64_t kKiB = 1024;

// Without MemAvailable the value is estimated as MemFree + Buffers + Cached: 100 + 20 + 300 = 420
// kB. An unreadable MemAvailable is treated the same, which gives 10 kB from MemFree alone in the
// malformed case. The overflow case uses the largest 64-bit number: times 1024 it does not fit,
// and with nothing to estimate from, 0 remains. Only MemTotal is required; without a usable one
// the reading fails.
INSTANTIATE_TEST_SUITE_P(
    Files, MemoryTest,
    ::testing::Values(
        MemoryCase{"with_swap",
                   "MemTotal:       16318480 kB\nMemFree:         1000000 kB\nMemAvailable:   8000000 kB\n"
                   "Buffers:          100 kB\nCached:          2000 kB\nSwapCached:      5 kB\n"
                   "SwapTotal:       2097148 kB\nSwapFree:        2000000 kB\nHugePages_Total:       0\n",
                   true,
                   {16318480 * kKiB, 8000000 * kKiB, 2097148 * kKiB, 2000000 * kKiB}},
        MemoryCase{"no_swap",
                   "MemTotal: 1000 kB\nMemAvailable: 600 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n",
                   true,
                   {1000 * kKiB, 600 * kKiB, 0, 0}},
        MemoryCase{"swap_lines_absent", "MemTotal: 1000 kB\nMemAvailable: 600 kB\n", true, {1000 * kKiB, 600 * kKiB}},
        // Each bad line loses only its own value.
        MemoryCase{"malformed_values",
                   "MemTotal: 1000 kB\nMemAvailable: lots kB\nMemFree: 10 kB\nSwapTotal: 500 MB\n"
                   "SwapFree: 100 kB trailing\ngarbage line without colon\n:\n",
                   true,
                   {1000 * kKiB, 10 * kKiB, 0, 0}},
        MemoryCase{"no_mem_available_is_estimated",
                   "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 20 kB\nCached: 300 kB\n",
                   true,
                   {1000 * kKiB, 420 * kKiB, 0, 0}},
        MemoryCase{"available_and_swap_free_capped_at_totals",
                   "MemTotal: 1000 kB\nMemAvailable: 5000 kB\nSwapTotal: 10 kB\nSwapFree: 20 kB\n",
                   true,
                   {1000 * kKiB, 1000 * kKiB, 10 * kKiB, 10 * kKiB}},
        MemoryCase{"value_overflowing_bytes_is_dropped",
                   "MemTotal: 1000 kB\nMemAvailable: 18446744073709551615 kB\n",
                   true,
                   {1000 * kKiB, 0, 0, 0}},
        MemoryCase{"first_of_duplicate_lines_wins",
                   "MemTotal: 1000 kB\nMemTotal: 5 kB\nMemAvailable: 1 kB\n",
                   true,
                   {1000 * kKiB, 1 * kKiB, 0, 0}},
        MemoryCase{"no_mem_total_fails", "MemFree: 10 kB\nSwapTotal: 0 kB\n", false},
        MemoryCase{"negative_mem_total_fails", "MemTotal: -5 kB\n", false}, MemoryCase{"empty_file_fails", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A kept procfs file gives fresh content on every reading (the kernel makes
// a new UUID for each read of this one); an ordinary file is opened anew, so
// one replaced between readings is seen.
TEST_F(FakeHost, KeptFileReadsAfresh) {
  // Reads the real procfs, since a file in the fake tree could not change its content between two
  // readings.
  KeptFile uuid;
  std::string first;
  std::string second;
  ASSERT_TRUE(uuid.Read("/proc/sys/kernel/random/uuid", first, 4096).has_value());
  ASSERT_TRUE(uuid.Read("/proc/sys/kernel/random/uuid", second, 4096).has_value());
  // A UUID in text form has 36 characters, and the kernel ends it with a newline.
  EXPECT_EQ(first.size(), 37u) << first;
  EXPECT_NE(first, second);

  const std::string path = (root_ / "proc" / "loadavg").string();
  KeptFile plain;
  std::string got;
  std::ofstream(path) << "1.00 2.00 3.00 1/1 1\n";
  ASSERT_TRUE(plain.Read(path, got, 4096).has_value());
  EXPECT_EQ(got, "1.00 2.00 3.00 1/1 1\n");
  const std::string fresh = path + ".new";
  std::ofstream(fresh) << "4.00\n";
  // The rename puts a different file under the same name. A descriptor kept from the first reading
  // would still refer to the old one and return the old line again.
  fs::rename(fresh, path);
  ASSERT_TRUE(plain.Read(path, got, 4096).has_value());
  EXPECT_EQ(got, "4.00\n");
}

// SetUp makes the proc directory but no meminfo in it, so opening the file is the step that fails,
// and its errno must survive into the error.
TEST_F(FakeHost, MissingMeminfoFailsWithTheOsError) {
  auto mem = HostStats(Roots()).Memory();
  ASSERT_FALSE(mem.has_value());
  EXPECT_TRUE(IsErrno(mem.error(), ENOENT)) << mem.error().Message();
  EXPECT_THAT(mem.error().Message(), ::testing::StartsWith("hoststat: open "));
}

// ---------------------------------------------------------------- CPU times

struct CpuTimesCase {
  const char* name;
  std::string stat;
  bool ok;
  // Lists the counters in the order of the line. A row with four leaves the other six at the
  // defaults of CpuTimes.
  CpuTimes want;
};

class CpuTimesTest : public FakeHost, public ::testing::WithParamInterface<CpuTimesCase> {};

TEST_P(CpuTimesTest, ReadsTheAggregateLine) {
  const CpuTimesCase& c = GetParam();
  Write("proc/stat", c.stat);
  auto times = HostStats(Roots()).Cpu();
  ASSERT_EQ(times.has_value(), c.ok) << (times ? "" : times.error().Message());
  if (!c.ok) return;
  EXPECT_EQ(times->user, c.want.user);
  EXPECT_EQ(times->nice, c.want.nice);
  EXPECT_EQ(times->system, c.want.system);
  EXPECT_EQ(times->idle, c.want.idle);
  EXPECT_EQ(times->iowait, c.want.iowait);
  EXPECT_EQ(times->irq, c.want.irq);
  EXPECT_EQ(times->softirq, c.want.softirq);
  EXPECT_EQ(times->steal, c.want.steal);
  EXPECT_EQ(times->guest, c.want.guest);
  EXPECT_EQ(times->guest_nice, c.want.guest_nice);
}

// The first field must be exactly "cpu"; "cpu0" belongs to a single processor and is passed over
// even when it comes first. Four counters are the minimum, up to idle, and those after the tenth
// are ignored. One bad counter fails the whole reading, unlike meminfo, where a bad line loses
// just its own value: a sample with a gap would distort the percentage.
INSTANTIATE_TEST_SUITE_P(
    Files, CpuTimesTest,
    ::testing::Values(
        CpuTimesCase{"all_ten_counters",
                     "cpu  5551 1 2186 97134 302 7 53 52 3 4\ncpu0 1 2 3 4 5 6 7 8 9 10\nintr 1 2 3\n",
                     true,
                     {5551, 1, 2186, 97134, 302, 7, 53, 52, 3, 4}},
        CpuTimesCase{"old_kernel_four_counters", "cpu 10 20 30 40\n", true, {10, 20, 30, 40}},
        CpuTimesCase{
            "extra_counters_ignored", "cpu 1 2 3 4 5 6 7 8 9 10 11 12\n", true, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        CpuTimesCase{"no_trailing_newline", "cpu 1 2 3 4", true, {1, 2, 3, 4}},
        CpuTimesCase{"per_cpu_lines_are_not_the_aggregate", "cpu0 1 2 3 4\ncpu 5 6 7 8\n", true, {5, 6, 7, 8}},
        CpuTimesCase{"too_few_counters_fails", "cpu 1 2 3\n", false},
        CpuTimesCase{"non_numeric_counter_fails", "cpu 1 2 x 4 5\n", false},
        CpuTimesCase{"negative_counter_fails", "cpu 1 -2 3 4\n", false},
        CpuTimesCase{"no_cpu_line_fails", "intr 1 2\nctxt 5\n", false}, CpuTimesCase{"empty_file_fails", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// --------------------------------------------------------------- CPU percent

CpuTimes Times(std::uint64_t user, std::uint64_t system, std::uint64_t idle, std::uint64_t iowait = 0,
               std::uint64_t guest = 0) {
  // Counters that have no parameter here, such as nice and steal, keep their defaults and so add
  // nothing to the growth.
  CpuTimes t;
  t.user = user;
  t.system = system;
  t.idle = idle;
  t.iowait = iowait;
  t.guest = guest;
  return t;
}

// The result is the growth in busy time over the growth in total time. In half_busy, busy goes
// from 200 to 300 and total from 1000 to 1200, so 100 / 200 = 50%. Time spent in iowait counts
// towards the total but not as busy: 25 / (25 + 50 + 25) = 25%. Adding guest time again would make
// its row 200 / 300 instead of 100 / 200. The check for busy growth has to come before the one for
// total growth, or nothing_grew would give 100.
TEST(CpuPercentBetweenTest, Rules) {
  struct Case {
    const char* name;
    CpuTimes previous, current;
    double want;
  } cases[] = {
      {"half_busy", Times(100, 100, 800), Times(150, 150, 900), 50},
      {"iowait_is_not_busy", Times(0, 0, 0, 0), Times(25, 0, 50, 25), 25},
      {"all_busy", Times(0, 0, 100), Times(100, 0, 100), 100},
      {"idle_only", Times(10, 10, 100), Times(10, 10, 500), 0},
      // Guest time is already inside user: growing it must not add busy time.
      {"guest_not_counted_twice", Times(100, 0, 100, 0, 0), Times(200, 0, 200, 0, 100), 50},
      // Degenerate: no busy growth gives 0 even when total did not grow either.
      {"nothing_grew", Times(10, 10, 10), Times(10, 10, 10), 0},
      // Degenerate: busy grew while total did not (idle stepped backwards).
      {"busy_grew_total_did_not", Times(10, 10, 100), Times(20, 10, 90), 100},
      {"busy_went_backwards", Times(50, 50, 100), Times(40, 50, 200), 0},
      {"first_sample_empty", CpuTimes{}, Times(30, 10, 60), 40},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(CpuPercentBetween(c.previous, c.current), c.want) << c.name;
  }
}

// Gives a full line of ten counters with nice and the last six at zero, so busy time is user plus
// system and total adds idle.
std::string StatLine(std::uint64_t user, std::uint64_t system, std::uint64_t idle) {
  return "cpu  " + std::to_string(user) + " 0 " + std::to_string(system) + " " + std::to_string(idle) +
         " 0 0 0 0 0 0\n";
}

TEST_F(FakeHost, CpuPercentComparesWithTheStartSampleThenWithTheLastOne) {
  Write("proc/stat", StatLine(100, 100, 800));
  // The constructor takes the start sample, so the file has to be written before this line. The
  // first percentage below is measured from it.
  HostStats stats(Roots());

  Write("proc/stat", StatLine(175, 125, 900));  // +100 busy of +200 total since start
  auto first = stats.CpuPercent();
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_DOUBLE_EQ(*first, 50);

  auto unchanged = stats.CpuPercent();
  ASSERT_TRUE(unchanged.has_value());
  // Nothing changed between the two calls, so the growth is 0. Had the first call not replaced the
  // baseline, this would be 50 again.
  EXPECT_DOUBLE_EQ(*unchanged, 0);

  // An unreadable sample fails and keeps the last good one as the baseline.
  Write("proc/stat", "garbage\n");
  EXPECT_FALSE(stats.CpuPercent().has_value());
  // Takes the file away altogether: a sample that cannot be opened must be handled like one that
  // cannot be parsed.
  Remove("proc/stat");
  EXPECT_FALSE(stats.CpuPercent().has_value());

  Write("proc/stat", StatLine(200, 150, 950));  // +50 busy of +100 total since the last good sample
  auto after = stats.CpuPercent();
  ASSERT_TRUE(after.has_value());
  EXPECT_DOUBLE_EQ(*after, 50);
}

TEST_F(FakeHost, CpuPercentWithoutAStartSampleBeginsAtZero) {
  HostStats stats(Roots());  // no proc/stat yet
  Write("proc/stat", StatLine(100, 100, 800));
  auto first = stats.CpuPercent();
  ASSERT_TRUE(first.has_value());
  // Measured from an empty sample, these counters would give 200 / 1000 = 20%, the average since
  // boot. The first call instead just stores its baseline and reports 0.
  EXPECT_DOUBLE_EQ(*first, 0);
  Write("proc/stat", StatLine(200, 100, 800));
  auto second = stats.CpuPercent();
  ASSERT_TRUE(second.has_value());
  // User time grew by 100 and nothing else did, so busy and total growth are equal.
  EXPECT_DOUBLE_EQ(*second, 100);
}

// The sample is shared by every caller; run under ThreadSanitizer this shows
// that it is guarded.
TEST(HostStatsRealHostTest, CpuPercentFromManyThreads) {
  HostStats stats(HostRoots{});
  std::vector<std::thread> threads;
  // Atomic because the workers add to it at the same time; the test looks at it once they have
  // been joined.
  std::atomic<int> failures = 0;
  for (int t = 0; t < 4; ++t) {
    // The workers hold references to stats and failures, which is sound because they are joined
    // below, before either goes out of scope.
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto percent = stats.CpuPercent();
        // The test for a value comes first, so a failed reading is counted without being
        // dereferenced.
        if (!percent || *percent < 0 || *percent > 100) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
}

// ---------------------------------------------------- load, network, uptime

TEST_F(FakeHost, LoadAverages) {
  // Only the first three fields matter, and "0 0 0" passes without the process fields. "nan" needs
  // a row of its own because common number parsers accept it as a floating-point value.
  struct Case {
    std::string text;
    bool ok;
    LoadAverage want;
  } cases[] = {
      {"0.52 1.58 12.00 2/1234 5678\n", true, {0.52, 1.58, 12.0}},
      {"0 0 0", true, {0, 0, 0}},
      {"0.52 1.58\n", false, {}},
      {"0.52 x 0.1 1/1 1\n", false, {}},
      {"nan 1 1 1/1 1\n", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    Write("proc/loadavg", c.text);
    auto load = HostStats(Roots()).Load();
    ASSERT_EQ(load.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_DOUBLE_EQ(load->load1, c.want.load1) << c.text;
    EXPECT_DOUBLE_EQ(load->load5, c.want.load5) << c.text;
    EXPECT_DOUBLE_EQ(load->load15, c.want.load15) << c.text;
  }
}

// The two heading lines that come before the interfaces. They go in front of each body, so that a
// reader which took them for counters would be noticed.
constexpr const char* kNetHeader =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
    "carrier compressed\n";

// Received bytes are the first number after the colon and sent bytes the ninth. Here 1000 + 200 +
// 5 = 1205 came in and 1000 + 30 + 7 = 1037 went out. The docker0 line has no blank after its
// colon, as the name and number may touch. A bad line is dropped whole: bad2 has a usable receive
// count of 1, but its sent count is negative, so the sum stays 200.
TEST_F(FakeHost, NetworkCountersSumAllInterfacesIncludingLoopback) {
  struct Case {
    const char* name;
    std::string body;
    NetCounters want;
  } cases[] = {
      {"three_interfaces",
       "    lo: 1000 10 0 0 0 0 0 0 1000 10 0 0 0 0 0 0\n"
       "  eth0: 200 2 0 0 0 0 0 0 30 3 0 0 0 0 0 0\n"
       "docker0:5 1 0 0 0 0 0 0 7 1 0 0 0 0 0 0\n",
       {1205, 1037}},
      {"headers_only", "", {0, 0}},
      {"malformed_lines_skipped",
       "  eth0: 200 2 0 0 0 0 0 0 30 3 0 0 0 0 0 0\n"
       "  bad0: 1 2 3\n"
       "  bad1: x 2 0 0 0 0 0 0 30 3 0 0 0 0 0 0\n"
       "  bad2: 1 2 0 0 0 0 0 0 -30 3 0 0 0 0 0 0\n"
       "no colon at all\n",
       {200, 30}},
  };
  for (const Case& c : cases) {
    Write("proc/net/dev", std::string(kNetHeader) + c.body);
    auto net = HostStats(Roots()).Network();
    ASSERT_TRUE(net.has_value()) << c.name;
    EXPECT_EQ(net->rx_bytes, c.want.rx_bytes) << c.name;
    EXPECT_EQ(net->tx_bytes, c.want.tx_bytes) << c.name;
  }
  // A missing file is a failure, while a file with headings only is a valid reading of zero bytes.
  Remove("proc/net/dev");
  EXPECT_FALSE(HostStats(Roots()).Network().has_value());
}

TEST_F(FakeHost, Uptime) {
  // Fractions are cut off, not rounded: 0.99 gives 0. The value 1e30 parses as a number but does
  // not fit in 64 bits, so it has to be refused before the conversion.
  struct Case {
    std::string text;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"528.37 971.34\n", 528},     {"0.99 1.00\n", 0},         {"12345", 12345},
      {"-1.0 2.0\n", std::nullopt}, {"1e30 1\n", std::nullopt}, {"up 3 days\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    Write("proc/uptime", c.text);
    auto uptime = HostStats(Roots()).Uptime();
    ASSERT_EQ(uptime.has_value(), c.want.has_value()) << c.text;
    if (c.want) {
      EXPECT_EQ(*uptime, *c.want) << c.text;
    }
  }
}

// --------------------------------------------------------------- temperature

struct TemperatureCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // under sys/class
  // A directory made under a sensor's name stands for one that cannot be read. This works for root
  // too, whom file permissions would not stop.
  std::vector<std::string> dirs;                           // under sys/class
  double max_celsius;
  bool error;
  // What Reported() gives: empty when a sensor failed or when nothing above zero was measured,
  // else the same value as max_celsius.
  std::optional<double> reported;
};

class TemperatureTest : public FakeHost, public ::testing::WithParamInterface<TemperatureCase> {};

TEST_P(TemperatureTest, TakesTheHighestReading) {
  const TemperatureCase& c = GetParam();
  for (const auto& [path, text] : c.files) Write("sys/class/" + path, text);
  for (const auto& dir : c.dirs) MakeDir("sys/class/" + dir);
  // Comes back as a plain struct and not as a result that may fail, because one bad sensor must
  // not discard what the others gave. The error flag stands beside the highest reading.
  TemperatureReadings t = HostStats(Roots()).Temperature();
  EXPECT_DOUBLE_EQ(t.max_celsius, c.max_celsius);
  EXPECT_EQ(t.error, c.error);
  EXPECT_EQ(t.Reported(), c.reported);
}

// Sensor files hold thousandths of a degree, so "61500" is 61.5. Only tempN_input files under
// hwmon and temp files under thermal_zoneN count; the fan and the cooling device read 99000 so
// that a looser match would win and show. A zone without a temp file is no error, but a sensor
// that holds "N/A" is. Readings at or below zero leave the maximum at its start value, 0.
INSTANTIATE_TEST_SUITE_P(
    Trees, TemperatureTest,
    ::testing::Values(
        TemperatureCase{"no_sensor_trees", {}, {}, 0, false, std::nullopt},
        TemperatureCase{"empty_sensor_trees", {}, {"hwmon", "thermal"}, 0, false, std::nullopt},
        TemperatureCase{"hwmon_and_thermal",
                        {{"hwmon/hwmon0/temp1_input", "45000\n"},
                         {"hwmon/hwmon0/temp2_input", "61500\n"},
                         {"hwmon/hwmon0/temp2_label", "Core 1\n"},
                         {"hwmon/hwmon0/fan1_input", "99000\n"},
                         {"hwmon/hwmon1/temp1_input", "38000\n"},
                         {"thermal/thermal_zone0/temp", "52000\n"},
                         {"thermal/cooling_device0/temp", "99000\n"}},
                        {},
                        61.5,
                        false,
                        61.5},
        TemperatureCase{"thermal_zone_highest",
                        {{"hwmon/hwmon0/temp1_input", "45000"}, {"thermal/thermal_zone3/temp", "70250"}},
                        {},
                        70.25,
                        false,
                        70.25},
        // One sensor that cannot be read spoils the whole query, but the
        // others are still read.
        TemperatureCase{"one_unreadable_sensor",
                        {{"hwmon/hwmon0/temp1_input", "45000\n"}, {"thermal/thermal_zone0/temp", "50000\n"}},
                        {"hwmon/hwmon0/temp2_input"},
                        50,
                        true,
                        std::nullopt},
        TemperatureCase{"malformed_sensor",
                        {{"hwmon/hwmon0/temp1_input", "45000\n"}, {"hwmon/hwmon0/temp2_input", "N/A\n"}},
                        {},
                        45,
                        true,
                        std::nullopt},
        TemperatureCase{
            "thermal_zone_without_temp_file", {{"thermal/thermal_zone0/type", "acpitz\n"}}, {}, 0, false, std::nullopt},
        TemperatureCase{"only_readings_at_or_below_zero",
                        {{"hwmon/hwmon0/temp1_input", "0\n"}, {"hwmon/hwmon0/temp2_input", "-5000\n"}},
                        {},
                        0,
                        false,
                        std::nullopt},
        TemperatureCase{"stray_file_in_hwmon_class",
                        {{"hwmon/notadir", "x"}, {"hwmon/hwmon0/temp1_input", "1000"}},
                        {},
                        1,
                        false,
                        1.0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------- disk, roots, host

TEST(HostStatsDiskTest, RootFileSystemAndMissingPath) {
  HostStats stats(HostRoots{});
  auto disk = stats.Disk("/");
  ASSERT_TRUE(disk.has_value()) << disk.error().Message();
  // Sizes differ between machines, so only what holds on each of them is checked: a non-empty file
  // system and no more used than there is.
  EXPECT_GT(disk->total, 0u);
  EXPECT_LE(disk->used, disk->total);

  auto missing = stats.Disk("/nonexistent/hoststat/path");
  ASSERT_FALSE(missing.has_value());
  // The errno is kept in the failure, so a caller can tell a missing path from other trouble.
  EXPECT_TRUE(IsErrno(missing.error(), ENOENT)) << missing.error().Message();
}

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copies the old value, because the pointer from getenv may no longer be valid once the
    // variable is changed. If there was none, old_ stays empty and the destructor unsets the
    // variable again.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(HostStatsRootsTest, FromEnvironment) {
  {
    // The trailing slash is taken off, as file names are appended to the root later. A variable
    // set to nothing counts like one that is not set: both give the usual directory.
    ScopedEnv proc("HOST_PROC", "/host/proc/"), sys("HOST_SYS", ""), etc("HOST_ETC", nullptr);
    HostRoots roots = HostStats::RootsFromEnvironment();
    EXPECT_EQ(roots.proc, "/host/proc");
    EXPECT_EQ(roots.sys, "/sys");
    EXPECT_EQ(roots.etc, "/etc");
  }
  {
    // The objects of the block above have restored the environment by now, so only etc is
    // redirected here.
    ScopedEnv etc("HOST_ETC", "/host/etc");
    EXPECT_EQ(HostStats::FromEnvironment().Roots().etc, "/host/etc");
  }
}

// The real kernel trees of the machine running the tests.
TEST(HostStatsRealHostTest, Sanity) {
  // Default roots stand for the machine's own trees, so this shows that the parsers cope with what
  // a real kernel writes.
  HostStats stats(HostRoots{});
  EXPECT_GE(stats.CpuCount(), 1);

  auto facts = stats.Facts();
  ASSERT_TRUE(facts.has_value()) << facts.error().Message();
  EXPECT_FALSE(facts->hostname.empty());
  EXPECT_FALSE(facts->kernel_release.empty());

  auto mem = stats.Memory();
  ASSERT_TRUE(mem.has_value()) << mem.error().Message();
  // Memory changes while the test runs, so it checks relations that hold at any moment rather than
  // values.
  EXPECT_GT(mem->total, 0u);
  EXPECT_LE(mem->available, mem->total);

  auto uptime = stats.Uptime();
  ASSERT_TRUE(uptime.has_value()) << uptime.error().Message();
  EXPECT_GT(*uptime, 0u);

  EXPECT_TRUE(stats.Cpu().has_value());
  auto percent = stats.CpuPercent();
  ASSERT_TRUE(percent.has_value()) << percent.error().Message();
  // So little time has passed since the start sample that the counters may not have moved. Zero is
  // then a correct answer, so the lower bound includes it.
  EXPECT_GE(*percent, 0);
  EXPECT_LE(*percent, 100);
  EXPECT_TRUE(stats.Load().has_value());
  EXPECT_TRUE(stats.Network().has_value());
}

}  // namespace
}  // namespace halvo::host
