#include "methods/transfers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "files/archive_fixture.h"
#include "files/download.h"
#include "files_fixture.h"
#include "protocol/fs_records.h"
#include "protocol/methods.h"

namespace halvo::methods {
namespace {

using files::kDownloadPiece;
using testing::Exists;
using testing::ModeOf;
using testing::ReadTestFile;
using testing::TempDir;
using testing::WithoutWaitingOn;
using testing::WriteTestFile;

// The registered stream handlers, called as the session calls them.
std::optional<protocol::Error> Serve(std::string_view method, const Context& ctx, const json::RawJson& params,
                                     rpc::AgentStream& stream) {
  // Built once, on the first call, and shared by all later ones; the handlers therefore come from
  // the real registration, under their protocol names.
  static const rpc::RpcRegistry kMethods = [] {
    rpc::RpcRegistry m;
    RegisterTransferMethods(m);
    return m;
  }();
  // The lookup is not checked, so method must be one that RegisterTransferMethods adds.
  return kMethods.streams.find(method)->second(ctx, params, stream);
}

std::optional<protocol::Error> Download(const Context& ctx, const json::RawJson& params, rpc::AgentStream& stream) {
  return Serve(protocol::kMethodFSDownload, ctx, params, stream);
}

std::optional<protocol::Error> Upload(const Context& ctx, const json::RawJson& params, rpc::AgentStream& stream) {
  return Serve(protocol::kMethodFSUpload, ctx, params, stream);
}

// One stream with its recorder; params go in as JSON text.
struct StreamRun {
  // The stream's context derives from parent, so whatever parent carries, such as granted roots,
  // reaches the handler through stream->Ctx(). The recorder's initialiser runs before this body
  // and can be handed to the stream here.
  explicit StreamRun(Context parent = Context::Background()) {
    auto [ctx, cancel] = WithCancel(parent);
    stream = std::make_shared<rpc::AgentStream>("s1", recorder, ctx, cancel);
  }
  std::shared_ptr<testing::RecordingSink> recorder = std::make_shared<testing::RecordingSink>();
  std::shared_ptr<rpc::AgentStream> stream;

  // Pushes under the background context rather than the stream's, so the push does not depend on
  // whether the run has been cancelled. A failed ASSERT here returns from this helper only, not
  // from the test.
  void data(std::string bytes) {
    protocol::Envelope e;
    e.op = protocol::kOpData;
    e.data.data = std::move(bytes);
    ASSERT_TRUE(stream->in.Push(Context::Background(), std::move(e)));
  }
  // The payload is stored as raw text without parsing, which lets a test send malformed JSON.
  void Ctrl(std::string_view payload) {
    protocol::Envelope e;
    e.op = protocol::kOpCtrl;
    e.payload.text = std::string(payload);
    ASSERT_TRUE(stream->in.Push(Context::Background(), std::move(e)));
  }
};

json::RawJson Params(std::string_view text) { return json::Compact(text).value(); }

// The path is JSON-encoded, while extra is pasted in as it stands and must begin with its own
// comma: key "path", path /t/a and extra ,"mode":493 give {"path":"/t/a","mode":493}.
std::string PathParams(const std::string& key, const std::string& path, std::string_view extra = "") {
  return fmt::format(R"({{"{}":{}{}}})", key, json::Encode(path).value(), extra);
}

TEST(DownloadTest, FileInFullPiecesAfterTheMeta) {
  TempDir d;
  std::string content(1048576, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  WriteTestFile(d / "blob.bin", content);
  StreamRun run;
  auto err = Download(run.stream->Ctx(), Params(PathParams("path", d / "blob.bin")), *run.stream);
  ASSERT_FALSE(err) << err->message;
  auto frames = run.recorder->Frames();
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[0].op, protocol::kOpCtrl);
  EXPECT_EQ(frames[0].payload.text, R"({"name":"blob.bin","size":1048576})");
  std::string got;
  for (std::size_t i = 1; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].data.data.size(), kDownloadPiece);
    got += frames[i].data.data;
  }
  EXPECT_EQ(got, content);

  WriteTestFile(d / "empty", "");
  StreamRun empty;
  ASSERT_FALSE(Download(empty.stream->Ctx(), Params(PathParams("path", d / "empty")), *empty.stream));
  ASSERT_EQ(empty.recorder->Frames().size(), 1u);
  EXPECT_EQ(empty.recorder->Frames()[0].payload.text, R"({"name":"empty","size":0})");

  // A name that is not UTF-8 is asked for, and offered, as a listing
  // writes it (a NUL and two hex digits per byte).
  WriteTestFile(d / "\xff.bin", "odd");
  StreamRun odd;
  ASSERT_FALSE(
      Download(odd.stream->Ctx(), Params(PathParams("path", d.Path() + std::string("/\0ff.bin", 8))), *odd.stream));
  ASSERT_EQ(odd.recorder->Frames().size(), 2u);
  EXPECT_EQ(odd.recorder->Frames()[0].payload.text, R"({"name":"\u0000ff.bin","size":3})");
  EXPECT_EQ(odd.recorder->Frames()[1].data.data, "odd");
}

TEST(DownloadTest, ArchivesAndFailures) {
  TempDir d;
  WriteTestFile(d / "site/index.html", "<html>");
  WriteTestFile(d / "one.txt", "1");
  const struct {
    std::string params;
    std::string meta;
    std::vector<std::string> entries;
  } cases[] = {
      {PathParams("path", d / "site"), R"({"name":"site.tar.gz","size":-1})", {"site/", "site/index.html"}},
      {PathParams("path", d / "one.txt", R"(,"archive":true)"), R"({"name":"one.txt.tar.gz","size":-1})", {"one.txt"}},
      {fmt::format(R"({{"paths":[{},{}]}})", json::Encode(d / "one.txt").value(), json::Encode(d / "site").value()),
       R"({"name":"download.tar.gz","size":-1})",
       {"one.txt", "site/", "site/index.html"}},
  };
  for (const auto& c : cases) {
    StreamRun run;
    auto err = Download(run.stream->Ctx(), Params(c.params), *run.stream);
    ASSERT_FALSE(err) << err->message;
    auto frames = run.recorder->Frames();
    ASSERT_GE(frames.size(), 2u) << c.params;
    EXPECT_EQ(frames[0].payload.text, c.meta);
    std::string tgz;
    for (std::size_t i = 1; i < frames.size(); ++i) tgz += frames[i].data.data;
    // Written beside the sources, not inside site, so no later case packs it; each round
    // overwrites it.
    WriteTestFile(d / "got.tar.gz", tgz);
    std::vector<std::string> names;
    for (const auto& e : files::testing::ListArchive(d / "got.tar.gz", false)) names.push_back(e.name);
    EXPECT_EQ(names, c.entries) << c.params;
  }

  StreamRun missing;
  auto err = Download(missing.stream->Ctx(), Params(PathParams("path", d / "nope")), *missing.stream);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, "not_found");
  // The failure comes before the meta frame, so the receiver is not told of a file that cannot be
  // sent.
  EXPECT_TRUE(missing.recorder->Frames().empty());
  StreamRun none;
  err = Download(none.stream->Ctx(), Params("{}"), *none.stream);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "no path given");

  // A FIFO is refused before anything is announced, not waited on.
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0644), 0);
  StreamRun fifo;
  // Success and failure are folded into one string, so a single comparison covers the code, the
  // message and an unexpected "ok".
  const std::string got = WithoutWaitingOn(d / "fifo", [&] {
    auto e = Download(fifo.stream->Ctx(), Params(PathParams("path", d / "fifo")), *fifo.stream);
    return e ? e->code + ": " + e->message : std::string("ok");
  });
  EXPECT_EQ(got, "invalid: " + d / "fifo" + ": not a regular file");
  EXPECT_TRUE(fifo.recorder->Frames().empty());
}

TEST(DownloadTest, CancelledArchiveStopsTheProducer) {
  TempDir d;
  // Incompressible content keeps the producer writing for a while.
  std::string noise(8 << 20, '\0');
  // A fixed non-zero seed for a xorshift generator: the bytes are the same on each run, and a zero
  // state would stay zero and compress to almost nothing.
  std::uint64_t x = 88172645463325252ull;
  for (auto& c : noise) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  WriteTestFile(d / "dir/noise", noise);
  StreamRun run;
  // Three frames are the meta and two pieces, so the cancel lands while the archive is being sent.
  std::thread cancel([&] {
    while (run.recorder->Frames().size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    run.stream->Cancel();
  });
  auto err = Download(run.stream->Ctx(), Params(PathParams("path", d / "dir")), *run.stream);
  cancel.join();
  // Cancelling ends the stream without an error.
  EXPECT_FALSE(err);
  // 8 MiB of noise would fill about 32 pieces after the meta, so fewer than 30 frames shows that
  // sending stopped early.
  EXPECT_LT(run.recorder->Frames().size(), 30u);
}

// The packer writes into a pipe in small blocks while the sender reads it:
// every frame but the last must still be a full piece, and the pieces must
// make the whole archive, in order.
TEST(DownloadTest, ArchiveGoesInFullPiecesInOrder) {
  TempDir d;
  // The noise does not compress, so the archive is a little longer than its input: past three
  // pieces because of the extra 1000 bytes and the headers, yet well short of four.
  std::string noise(3 * kDownloadPiece + 1000, '\0');
  std::uint64_t x = 2463534242ull;
  for (auto& c : noise) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  WriteTestFile(d / "dir/noise", noise);
  WriteTestFile(d / "dir/small", "small");
  StreamRun run;
  auto err = Download(run.stream->Ctx(), Params(PathParams("path", d / "dir")), *run.stream);
  ASSERT_FALSE(err) << err->message;
  auto frames = run.recorder->Frames();
  // The meta frame, three full pieces and the rest.
  ASSERT_EQ(frames.size(), 5u);
  std::string tgz;
  for (std::size_t i = 1; i < frames.size(); ++i) {
    // Exempts the last frame, which carries the remainder and may be short, though not empty.
    if (i + 1 < frames.size()) {
      EXPECT_EQ(frames[i].data.data.size(), kDownloadPiece) << "frame " << i;
    }
    EXPECT_FALSE(frames[i].data.data.empty());
    tgz += frames[i].data.data;
  }
  WriteTestFile(d / "got.tar.gz", tgz);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : files::testing::ListArchive(d / "got.tar.gz", false)) got.emplace_back(e.name, e.content);
  // Compared without order, since the order in which a directory lists its entries is not fixed.
  EXPECT_THAT(got, ::testing::UnorderedElementsAre(::testing::Pair("dir/", ""), ::testing::Pair("dir/noise", noise),
                                                   ::testing::Pair("dir/small", "small")));
}

// Finds temporary upload files by their name prefix. It looks at dir itself, not below it, and dir
// must exist or the iterator throws.
std::vector<std::string> UploadLeftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".halvo-upload-")) out.push_back(e.path());
  }
  return out;
}

TEST(UploadTest, FramesThenEofCommitWithTheExactMode) {
  TempDir d;
  // The umask is process-wide, so it is put back at the end. With 077 a plain create would turn
  // 0644 into 0600; expecting the exact mode shows that the umask does not decide it.
  const mode_t old = ::umask(077);
  const struct {
    std::string extra;
    mode_t want;
  } cases[] = {{"", 0644}, {R"(,"mode":493)", 0755}, {R"(,"mode":2048)", 0}};  // 04000: special bits alone
  // The first round creates the missing parent directories; later rounds replace the file the
  // previous one left, so its mode must change too. 493 is 0755 in octal.
  for (const auto& c : cases) {
    StreamRun run;
    run.data("one,");
    run.Ctrl(R"({"eof":false})");  // ignored
    run.data("two,");
    run.Ctrl("not json");  // ignored
    run.data("three");
    run.Ctrl(R"({"eof":true})");
    auto err = Upload(run.stream->Ctx(), Params(PathParams("path", d / "new/dir/f.txt", c.extra)), *run.stream);
    ASSERT_FALSE(err) << err->message;
    EXPECT_EQ(ReadTestFile(d / "new/dir/f.txt"), "one,two,three");
    EXPECT_EQ(ModeOf(d / "new/dir/f.txt"), c.want);
    EXPECT_TRUE(UploadLeftovers(d / "new/dir").empty());
    // An upload sends nothing back; its outcome is the returned error alone.
    EXPECT_TRUE(run.recorder->Frames().empty());
  }
  ::umask(old);
}

TEST(UploadTest, FramesThatArriveTogetherAreWrittenInOrderAndEachIsCountedOnce) {
  // More frames at once than one gathered write takes, a ctrl frame among
  // them: every byte lands in order, and every frame the upload took is
  // counted as taken exactly once, so the stream's inbound bound is given
  // back whole (a frame left counted would keep the session from reading).
  TempDir d;
  StreamRun run;
  std::size_t pushed = 0;
  std::size_t taken = 0;
  run.stream->in.SetTaken([&](std::size_t bytes) { taken += bytes; });
  const auto push = [&](protocol::StreamOp op, std::string data, std::string payload = "") {
    protocol::Envelope e;
    e.op = op;
    e.data.data = std::move(data);
    e.payload.text = std::move(payload);
    pushed += protocol::HeldBytes(e);
    ASSERT_TRUE(run.stream->in.Push(Context::Background(), std::move(e)));
  };
  std::string want;
  for (int i = 0; i < 40; ++i) {
    std::string piece(256 * 1024, static_cast<char>('a' + i % 26));
    piece.replace(0, 8, fmt::format("<{:06}>", i));
    want += piece;
    push(protocol::kOpData, std::move(piece));
  }
  push(protocol::kOpCtrl, "", R"({"eof":false})");
  push(protocol::kOpData, "tail");
  push(protocol::kOpCtrl, "", R"({"eof":true})");
  auto err = Upload(run.stream->Ctx(), Params(PathParams("path", d / "big.bin")), *run.stream);
  ASSERT_FALSE(err) << err->message;
  EXPECT_TRUE(ReadTestFile(d / "big.bin") == want + "tail") << "the content differs";
  EXPECT_EQ(taken, pushed);
}

TEST(UploadTest, CancelledOrRefusedLeavesTheTargetAlone) {
  TempDir d;
  WriteTestFile(d / "target", "old");
  StreamRun run;
  run.data("partial");
  // An empty queue means the handler has taken "partial"; the extra 20 ms give it time to write
  // the bytes before the cancel arrives. No eof was sent, so nothing may be committed.
  std::thread cancel([&] {
    while (run.stream->in.Size() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    run.stream->Cancel();
  });
  auto err = Upload(run.stream->Ctx(), Params(PathParams("path", d / "target")), *run.stream);
  cancel.join();
  EXPECT_FALSE(err);
  EXPECT_EQ(ReadTestFile(d / "target"), "old");
  EXPECT_TRUE(UploadLeftovers(d.Path()).empty());

  ASSERT_EQ(::mkdir((d / "adir").c_str(), 0755), 0);
  StreamRun onto_dir;
  // An eof with no data before it is a complete, empty upload, so the refusal is due to the target
  // being a directory.
  onto_dir.Ctrl(R"({"eof":true})");
  err = Upload(onto_dir.stream->Ctx(), Params(PathParams("path", d / "adir")), *onto_dir.stream);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, "invalid");
  EXPECT_TRUE(UploadLeftovers(d.Path()).empty());
}

TEST(UploadTest, ReadersSeeOldOrNewNeverAMix) {
  TempDir d;
  const std::string old_content(1 << 20, 'o'), new_content(1 << 20, 'n');
  WriteTestFile(d / "target", old_content);
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0}, reads{0};
  // Rereads the target without pause while uploads replace it. A truncated or half-written file
  // equals neither content and counts as mixed.
  std::thread reader([&] {
    while (!done) {
      const std::string got = ReadTestFile(d / "target");
      if (got != old_content && got != new_content) ++mixed;
      ++reads;
    }
  });
  for (int round = 0; round < 5; ++round) {
    StreamRun run;
    // Fed from a second thread, so the handler can drain the queue while the 16 data frames and
    // the eof are still being pushed.
    std::thread feed([&] {
      // The target starts as old_content, so even rounds write the new one and odd rounds the old
      // one, and each upload really changes the file.
      const std::string& c = round % 2 == 0 ? new_content : old_content;
      for (std::size_t i = 0; i < c.size(); i += 65536) run.data(c.substr(i, 65536));
      run.Ctrl(R"({"eof":true})");
    });
    auto err = Upload(run.stream->Ctx(), Params(PathParams("path", d / "target")), *run.stream);
    feed.join();
    ASSERT_FALSE(err) << err->message;
  }
  done = true;
  reader.join();
  EXPECT_EQ(mixed.load(), 0) << "of " << reads.load() << " reads";
}

TEST(UploadTest, ConfinedTargetThroughADanglingLinkStaysInside) {
  TempDir root, outside;
  // The link lies inside root but points to a name in outside that does not exist yet; a write
  // that followed it would create that file.
  ASSERT_EQ(::symlink((outside / "made").c_str(), (root / "ln").c_str()), 0);
  StreamRun run(testing::Granted(std::vector<std::string>{root.Path()}));
  run.data("x");
  run.Ctrl(R"({"eof":true})");
  // The rename replaces the link itself; nothing appears outside.
  auto err = Upload(run.stream->Ctx(), Params(PathParams("path", root / "ln")), *run.stream);
  ASSERT_FALSE(err) << err->message;
  EXPECT_FALSE(Exists(outside / "made"));
  // With outside/made absent, reading "x" here means that ln is now a file of its own and no
  // longer the link.
  EXPECT_EQ(ReadTestFile(root / "ln"), "x");
}

}  // namespace
}  // namespace halvo::methods
