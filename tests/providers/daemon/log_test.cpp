// The log ring and its readers, the line splitter and the log file.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/eof.h"
#include "providers/daemon/log_file.h"
#include "providers/daemon/log_ring.h"
#include "providers/daemon/output_copier.h"
#include "support/matchers.h"

namespace halvo::daemon {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Keeps only the text of each entry, so a test can compare whole batches with ElementsAre without
// caring about source or time.
std::vector<std::string> Lines(const std::vector<runtime::LogEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.line.data);
  return out;
}

// What TakeOrPark answered: "took", "parked", or the error's text.
std::string Took(const Result<bool>& r) {
  if (!r) return r.error().Message();
  return *r ? "took" : "parked";
}

// Reads until the stream reports its end, so it suits only streams without follow: the background
// context has no deadline, and a follower would block here for good. An error other than end of
// stream fails the test but still returns the lines read so far.
std::vector<std::string> Drain(runtime::LogStream& s) {
  std::vector<std::string> out;
  for (;;) {
    auto e = s.Next(Context::Background());
    if (!e) {
      EXPECT_THAT(e, ErrorIs(kErrEof));
      return out;
    }
    out.push_back(e->line.data);
  }
}

// One line more than the ring holds is appended, so exactly the first, "1", has to give way and
// "2" becomes the oldest.
TEST(LogBufferTest, RingKeepsTheNewest2000OldestFirst) {
  auto buf = std::make_shared<LogRing>();
  for (int i = 1; i <= 2001; ++i) buf->Append(runtime::kLogSourceStdout, std::to_string(i));
  // Zero, a negative count, the exact capacity and a count beyond it must all mean "everything
  // held".
  for (std::int64_t n : {0, -1, 2000, 5000}) {
    auto all = buf->Tail(n);
    ASSERT_EQ(all.size(), 2000u) << n;
    EXPECT_EQ(all.front().line.data, "2");
    EXPECT_EQ(all.back().line.data, "2001");
  }
  EXPECT_THAT(Lines(buf->Tail(2)), ElementsAre("2000", "2001"));
}

TEST(LogBufferTest, StreamBacklogDefaultsTo200AndEndsWithoutFollow) {
  auto buf = std::make_shared<LogRing>();
  for (int i = 1; i <= 300; ++i) buf->Append(runtime::kLogSourceStderr, std::to_string(i));
  // With default options the last 200 of 300 lines come back, so the first one is 300 - 200 + 1 =
  // 101.
  auto all = Drain(*buf->Stream({}));
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(all.front(), "101");
  runtime::LogOptions five;
  five.tail = 5;
  EXPECT_THAT(Drain(*buf->Stream(five)), ElementsAre("296", "297", "298", "299", "300"));
  runtime::LogOptions every;
  // For a stream a negative tail lifts the default of 200, while leaving it unset does not.
  every.tail = -1;
  EXPECT_EQ(Drain(*buf->Stream(every)).size(), 300u);
}

TEST(LogBufferTest, AFollowerMissesNoLineBetweenItsBacklogAndItsFirstNewLine) {
  // A writer appends numbered lines without pause while followers join: the
  // first line a follower gets after its backlog is the one right after the
  // backlog's last, whenever it joined.
  auto buf = std::make_shared<LogRing>();
  // The ring needs a line before the first follower joins: with a tail of 1, the first Next is
  // then always the backlog and the second always a new line.
  buf->Append(runtime::kLogSourceStdout, "0");
  std::atomic<bool> stop = false;
  std::thread writer([&] {
    for (int i = 1; !stop; ++i) buf->Append(runtime::kLogSourceStdout, std::to_string(i));
  });
  runtime::LogOptions opts;
  opts.follow = true;
  opts.tail = 1;
  int gaps = 0;
  // The join races with the writer, so a gap between copying the backlog and subscribing would
  // show only now and then. Many rounds make it likely to be hit.
  for (int round = 0; round < 2000; ++round) {
    auto s = buf->Stream(opts);
    auto last = s->Next(Context::Background());
    auto next = s->Next(Context::Background());
    ASSERT_TRUE(last && next);
    // The lines are consecutive numbers, so a backlog ending in 41 must be followed by 42. Getting
    // 43 would mean a line fell between the two.
    if (std::stol(next->line.data) != std::stol(last->line.data) + 1) ++gaps;
    // Closing in each round keeps finished followers from piling up as subscribers of a writer
    // that never pauses.
    ASSERT_THAT(s->Close(), IsOk());
  }
  // The writer loops until it sees this flag, so it has to be set before the join.
  stop = true;
  writer.join();
  EXPECT_EQ(gaps, 0);
}

TEST(LogBufferTest, RingIsBoundedInBytesAndKeepsTheNewestLines) {
  struct Case {
    const char* what;
    std::size_t line_size;
    int lines;
    std::size_t want_kept;
  };
  // A bound of 10 KiB: lines of 1 KiB keep 10, lines heavier than the whole
  // bound keep the newest alone, short lines are bounded by their count.
  const Case cases[] = {
      {"kilobyte lines", 1024, 50, 10},
      {"lines over the bound", 16 * 1024, 5, 1},
      {"short lines", 4, 2500, kLogRingSize},
  };
  for (const auto& c : cases) {
    auto buf = std::make_shared<LogRing>(LogBounds{.ring_bytes = 10 * 1024});
    for (int i = 0; i < c.lines; ++i) {
      std::string line = std::to_string(i);
      line.resize(c.line_size, '.');
      buf->Append(runtime::kLogSourceStdout, line);
    }
    auto all = buf->Tail(-1);
    ASSERT_EQ(all.size(), c.want_kept) << c.what;
    EXPECT_EQ(all.back().line.data.substr(0, std::to_string(c.lines - 1).size()), std::to_string(c.lines - 1))
        << c.what;
    std::size_t bytes = 0;
    for (const auto& e : all) bytes += e.line.data.size();
    EXPECT_EQ(buf->Bytes(), bytes) << c.what;
    EXPECT_LE(bytes, std::max<std::size_t>(10 * 1024, c.line_size)) << c.what;
  }
}

TEST(LogBufferTest, ASlowFollowerHoldsTheWriterBackAndMissesNothing) {
  // Queues of 4 KiB, lines of 100 bytes: the writer runs about 40 lines
  // ahead of the slow reader, then waits for it; the fast one keeps up.
  auto buf = std::make_shared<LogRing>(LogBounds{.subscription_bytes = 4096});
  runtime::LogOptions opts;
  opts.follow = true;
  opts.tail = -1;
  auto fast = buf->Stream(opts);
  auto slow = buf->Stream(opts);
  const int lines = 500;
  auto line = [](int i) {
    std::string s = std::to_string(i);
    s.resize(100, '.');
    return s;
  };
  std::atomic<int> slow_read = 0;
  std::atomic<std::size_t> most_queued = 0;
  auto read_all = [&](runtime::LogStream& s, bool slowly) {
    for (int i = 0; i < lines; ++i) {
      auto e = s.Next(Context::Background());
      ASSERT_TRUE(e) << e.error().Message();
      ASSERT_EQ(e->line.data, line(i));
      if (slowly) {
        ++slow_read;
        if (i % 50 == 0) std::this_thread::sleep_for(2ms);
      }
    }
  };
  std::thread fast_reader([&] { read_all(*fast, false); });
  std::thread slow_reader([&] { read_all(*slow, true); });
  for (int i = 0; i < lines; ++i) {
    buf->Append(runtime::kLogSourceStdout, line(i));
    // What the writer got ahead of the slow reader: its queue and the one
    // line it waits to queue.
    most_queued = std::max<std::size_t>(most_queued, static_cast<std::size_t>(i + 1 - slow_read));
  }
  fast_reader.join();
  slow_reader.join();
  EXPECT_LE(most_queued, 4096 / (100 + kLogEntryOverhead) + 2u);

  // A closed follower holds nobody up: its stream has ended.
  ASSERT_THAT(fast->Close(), IsOk());
  buf->Append(runtime::kLogSourceStdout, "after");
  EXPECT_THAT(fast->Next(Context::Background()), ErrorIs(kErrEof));
}

TEST(LogBufferTest, AStalledFollowerIsCutOffAndTheOthersGoOn) {
  auto buf = std::make_shared<LogRing>(LogBounds{.subscription_bytes = 4096, .follower_stall = 100ms});
  runtime::LogOptions opts;
  opts.follow = true;
  opts.tail = -1;
  auto stalled = buf->Stream(opts);
  auto parked = buf->Stream(opts);
  auto live = buf->Stream(opts);
  std::atomic<int> wakes = 0;
  std::vector<runtime::LogEntry> got;
  ASSERT_EQ(Took(parked->TakeOrPark(got, [&] { ++wakes; })), "parked");

  const int lines = 200;
  std::thread reader([&] {
    for (int i = 0; i < lines; ++i) {
      auto e = live->Next(Context::Background());
      ASSERT_TRUE(e) << e.error().Message();
      ASSERT_EQ(e->line.data, std::string(100, 'a' + i % 26));
    }
  });
  for (int i = 0; i < lines; ++i) buf->Append(runtime::kLogSourceStdout, std::string(100, 'a' + i % 26));
  reader.join();

  // Both readers that took nothing kept at most their queue, then learnt
  // that they were cut off; the parked one was woken to learn it.
  for (auto* s : {stalled.get(), parked.get()}) {
    int kept = 0;
    for (;;) {
      auto e = s->Next(Context::Background());
      if (!e) {
        EXPECT_THAT(e, ErrorIs(kErrFollowerStalled));
        break;
      }
      ++kept;
    }
    EXPECT_GT(kept, 0);
    EXPECT_LE(kept * (100 + kLogEntryOverhead), 4096u);
  }
  EXPECT_GE(wakes, 1);
  got.clear();
  EXPECT_THAT(parked->TakeOrPark(got, [] {}), ErrorIs(kErrFollowerStalled));
}

// Two followers with the same backlog are read in the two available ways: NextBatch blocks until
// there is something, while TakeOrPark returns at once and, if nothing waits, keeps the callback
// for the next append.
TEST(LogBufferTest, BatchesHandOverEverythingWaitingAndAParkedFollowerIsWokenOnce) {
  auto buf = std::make_shared<LogRing>();
  for (int i = 0; i < 3; ++i) buf->Append(runtime::kLogSourceStdout, fmt::format("old {}", i));
  runtime::LogOptions opts;
  opts.follow = true;
  opts.tail = 2;
  auto blocking = buf->Stream(opts);
  auto parked = buf->Stream(opts);
  ASSERT_TRUE(parked->CanPark());

  std::vector<runtime::LogEntry> got;
  ASSERT_THAT(blocking->NextBatch(Context::Background(), got), IsOk());
  EXPECT_THAT(Lines(got), ElementsAre("old 1", "old 2")) << "the whole backlog in one step";
  // The wake-up reads the ring, as a resumed follower does: it must not be
  // called with the ring's lock held.
  std::atomic<int> wakes = 0;
  // The callback takes the ring's lock itself through Tail, so an append that called it while
  // holding that lock would hang the test here.
  auto wake = [&] {
    (void)buf->Tail(1);
    ++wakes;
  };
  got.clear();
  ASSERT_EQ(Took(parked->TakeOrPark(got, wake)), "took");
  EXPECT_THAT(Lines(got), ElementsAre("old 1", "old 2"));
  got.clear();
  // The backlog was taken by the call before, so nothing waits: the follower parks and the vector
  // stays empty.
  ASSERT_EQ(Took(parked->TakeOrPark(got, wake)), "parked");
  EXPECT_TRUE(got.empty());

  const std::string_view lines[] = {"a", "b", "c"};
  // Three lines in one call wake the parked follower once. That uses up the parking, so "d" finds
  // no callback to run and the count stays at 1.
  buf->AppendLines(runtime::kLogSourceStdout, lines, Time::Now());
  buf->Append(runtime::kLogSourceStdout, "d");
  EXPECT_EQ(wakes, 1) << "one wake-up per parking";

  got.clear();
  ASSERT_THAT(blocking->NextBatch(Context::Background(), got), IsOk());
  // A batch spans separate appends: the three lines from AppendLines and the single "d" come out
  // together and in order.
  EXPECT_THAT(Lines(got), ElementsAre("a", "b", "c", "d"));
  got.clear();
  ASSERT_EQ(Took(parked->TakeOrPark(got, wake)), "took");
  EXPECT_THAT(Lines(got), ElementsAre("a", "b", "c", "d"));

  // A closed follower is no longer woken; one without follow ends.
  got.clear();
  ASSERT_EQ(Took(parked->TakeOrPark(got, wake)), "parked");
  ASSERT_THAT(parked->Close(), IsOk());
  buf->Append(runtime::kLogSourceStdout, "e");
  // The follower was parked again before Close, so a callback still registered would have raised
  // the count to 2 when "e" was appended.
  EXPECT_EQ(wakes, 1);
  auto backlog_only = buf->Stream({});
  got.clear();
  // Without follow the first call hands over the backlog and the second reports the end. It must
  // not park, since no later append would ever wake it.
  ASSERT_EQ(Took(backlog_only->TakeOrPark(got, wake)), "took");
  EXPECT_THAT(backlog_only->TakeOrPark(got, wake), ErrorIs(kErrEof));
}

TEST(LogBufferTest, StreamOutlivingItsBufferClosesQuietly) {
  auto buf = std::make_shared<LogRing>();
  runtime::LogOptions opts;
  opts.follow = true;
  auto s = buf->Stream(opts);
  // The test lets go of its only reference to the ring while the follower is still subscribed, so
  // Close must cope with a ring that its owner has already dropped.
  buf.reset();
  EXPECT_THAT(s->Close(), IsOk());
}

TEST(OutputSplitterTest, Lines) {
  struct Case {
    const char* what;
    std::vector<std::string> reads;
    std::vector<std::string> want;
  };
  const std::string max(kMaxOutputLine, 'x');
  // Each element of reads is one Feed call, so a case also fixes where the input is cut. A
  // carriage return is dropped only directly before a line feed, and a line is split only once it
  // exceeds kMaxOutputLine.
  const Case cases[] = {
      {"plain and CRLF", {"a\nb\r\nc\r\n"}, {"a", "b", "c"}},
      {"empty lines kept", {"\n\na\n"}, {"", "", "a"}},
      {"across reads", {"he", "llo\nwor", "ld\n"}, {"hello", "world"}},
      {"last line without line feed", {"a\nb"}, {"a", "b"}},
      {"carriage return inside a line stays", {"a\rb\n"}, {"a\rb"}},
      {"longest line fits whole", {max + "\n"}, {max}},
      {"longer line comes in pieces", {max, "yz\n"}, {max, "yz"}},
  };
  for (const auto& c : cases) {
    LineSplitter sp = OutputSplitter();
    std::vector<std::string> got;
    std::vector<std::string_view> out;
    for (const auto& r : c.reads) {
      ASSERT_THAT(sp.Feed(r, out), IsOk());
      // The splitter hands out views, not strings, so they are copied before the next Feed, which
      // may reuse the memory behind them.
      for (auto v : out) got.emplace_back(v);
      out.clear();
    }
    // Finish releases what no line feed has ended, such as the "b" of "a\nb".
    ASSERT_THAT(sp.Finish(out), IsOk());
    for (auto v : out) got.emplace_back(v);
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST(OutputSplitterTest, HugeLineIsCutWithoutLosingBytes) {
  LineSplitter sp = OutputSplitter();
  // Three full pieces and a rest of 10 bytes make the four pieces expected at the end.
  const std::string big(3 * kMaxOutputLine + 10, 'q');
  std::size_t total = 0;
  std::size_t pieces = 0;
  std::vector<std::string_view> out;
  for (std::size_t off = 0; off < big.size(); off += 65536) {
    ASSERT_THAT(sp.Feed(std::string_view(big).substr(off, 65536), out), IsOk());
    for (auto v : out) {
      EXPECT_LE(v.size(), kMaxOutputLine);
      total += v.size();
      ++pieces;
    }
    out.clear();
  }
  // The line feed ends the line and releases the rest that was too short to be cut off as a full
  // piece.
  ASSERT_THAT(sp.Feed("\n", out), IsOk());
  for (auto v : out) total += v.size(), ++pieces;
  EXPECT_EQ(total, big.size());
  EXPECT_EQ(pieces, 4u);
}

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("halvo-logfile-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // The logger writes into a string stream, so a test can look for the warnings that LogFile
    // gives.
    log_ = *logger::New("info", "json", &out_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Fill(const std::string& name, std::size_t size) { std::ofstream(dir_ / name) << std::string(size, 'z'); }
  std::string Read(const std::string& name) {
    std::ifstream in(dir_ / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::filesystem::path dir_;
  // Declared before the logger that writes to it, so it is destroyed after it.
  std::ostringstream out_;
  std::shared_ptr<logger::Logger> log_;
};

TEST_F(LogFileTest, RotatesPast10MiBOnOpenReplacingTheOlderCopy) {
  // One byte over the limit is enough to rotate on open. The 5-byte file shows that the older copy
  // is replaced and not appended to.
  Fill("daemon.log", kLogRotateBytes + 1);
  Fill("daemon.log.1", 5);
  auto f = LogFile::Open(dir_, *log_, "web");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::filesystem::file_size(dir_ / "daemon.log.1"), kLogRotateBytes + 1);
  EXPECT_EQ(std::filesystem::file_size(dir_ / "daemon.log"), 0u);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "daemon.log").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: owner read and write, group read,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(LogFileTest, ExactlyTenMiBStaysAndLinesAreAppendedWithTimestamps) {
  // The limit itself is still allowed; rotation needs a size above it.
  Fill("daemon.log", kLogRotateBytes);
  auto f = LogFile::Open(dir_, *log_, "web");
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "daemon.log.1"));
  const std::string_view two[] = {"hello", "world"};
  // 1700000000 is 22:13:20 UTC, which the offset of 3600 seconds turns into 23:13:20+01:00; the
  // 999 nanoseconds are not written. The first line already passes the limit, yet both land in the
  // same file, so rotation comes after the whole batch.
  f->WriteLines(two, Time::FromUnix(1700000000, 999, 3600));
  // The lines took the file past 10 MiB: they end the rotated copy.
  const std::string lines = "2023-11-14T23:13:20+01:00 hello\n2023-11-14T23:13:20+01:00 world\n";
  EXPECT_EQ(Read("daemon.log.1"), std::string(kLogRotateBytes, 'z') + lines);
  EXPECT_EQ(Read("daemon.log"), "");
  f->WriteLines(two, Time::FromUnix(1700000000, 999, 3600));
  EXPECT_EQ(Read("daemon.log"), lines);
}

TEST_F(LogFileTest, AChattyRunRotatesAsItWritesKeepingOnePredecessor) {
  Fill("daemon.log.1", 5);
  auto f = LogFile::Open(dir_, *log_, "web");
  ASSERT_NE(f, nullptr);
  const Time at = Time::FromUnix(1700000000, 0, 0);
  // With its timestamp, a blank and its line feed, 1 MiB a line.
  const std::string mib(1024 * 1024 - FormatRFC3339(at).size() - 2, 'a');
  const std::string_view line[] = {mib};
  // Ten lines make exactly 10 MiB, which stays. The eleventh passes the limit and rotates within
  // its own write, so the size seen after each write never exceeds the limit.
  for (int i = 0; i < 25; ++i) {
    f->WriteLines(line, at);
    EXPECT_LE(std::filesystem::file_size(dir_ / "daemon.log"), kLogRotateBytes) << "after line " << i;
  }
  // 25 MiB: rotated after 11 and after 22, so the newest 3 are in the file
  // and the 11 before them in its one predecessor.
  EXPECT_EQ(std::filesystem::file_size(dir_ / "daemon.log"), 3u * 1024 * 1024);
  EXPECT_EQ(std::filesystem::file_size(dir_ / "daemon.log.1"), 11u * 1024 * 1024);
}

TEST_F(LogFileTest, WhatStandsAtTheRotatedNameDoesNotLiftTheBound) {
  // A directory made at the rotation's name, with content, or a link.
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> occupy;
  };
  const Case cases[] = {
      {"directory",
       [](const std::filesystem::path& at) {
         std::filesystem::create_directories(at / "sub");
         std::ofstream(at / "sub" / "kept") << "x";
       }},
      {"link to a directory",
       [this](const std::filesystem::path& at) {
         std::filesystem::create_directories(dir_ / "elsewhere");
         std::filesystem::create_directory_symlink(dir_ / "elsewhere", at);
       }},
  };
  const Time at = Time::FromUnix(1700000000, 0, 0);
  const std::string mib(1024 * 1024 - FormatRFC3339(at).size() - 2, 'a');
  const std::string_view line[] = {mib};
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    c.occupy(dir_ / "daemon.log.1");
    auto f = LogFile::Open(dir_, *log_, "web");
    ASSERT_NE(f, nullptr) << c.name;
    for (int i = 0; i < 25; ++i) f->WriteLines(line, at);
    EXPECT_EQ(std::filesystem::file_size(dir_ / "daemon.log"), 3u * 1024 * 1024) << c.name;
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dir_ / "daemon.log.1"))) << c.name;
    EXPECT_EQ(std::filesystem::file_size(dir_ / "daemon.log.1"), 11u * 1024 * 1024) << c.name;
  }
  // What a link pointed at is not the rotation's to remove.
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "elsewhere"));
}

TEST_F(LogFileTest, UnopenableFileIsAWarningNotAFailure) {
  // A directory under the log's name cannot be opened for writing, whatever rights the test runs
  // with. Open answers with null and a warning that names the daemon.
  std::filesystem::create_directories(dir_ / "daemon.log");
  EXPECT_EQ(LogFile::Open(dir_, *log_, "web"), nullptr);
  EXPECT_THAT(out_.str(), ::testing::HasSubstr(R"("msg":"cannot open daemon log file","daemon":"web")"));
}

}  // namespace
}  // namespace halvo::daemon
