// One thread swaps a directory inside the root for a link to outside, as
// fast as it can, while file operations run through the method table; no
// operation may ever read, create or change anything outside the root.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <stdio.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "files/archive_fixture.h"
#include "files_fixture.h"
#include "methods/files.h"
#include "methods/transfers.h"
#include "protocol/methods.h"
#include "runtime/registry.h"

namespace halvo::methods {
namespace {

using testing::TempDir;
using testing::WriteTestFile;

// Every regular file below dir with its content.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  // A sorted map keyed by full path, so two snapshots of the same directory compare equal whatever
  // order the iterator gave.
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    // The link test comes first because is_regular_file follows links. The iterator does not
    // descend into linked directories either, so in a snapshot of the root the link to outside is
    // just "link" and its SECRET files are not counted as copies.
    out[e.path().string()] = e.is_symlink() ? "link" : e.is_regular_file() ? testing::ReadTestFile(e.path()) : "dir";
  }
  return out;
}

// Three workers go through fifteen kinds of operation on paths below "sw" while the swapper runs.
// Leaks are caught in two ways: during the run by what a reply or frame reveals, and afterwards by
// comparing the outside directory with its first snapshot and searching the root for copied
// content.
TEST(RaceTest, SwappedLinkNeverLeadsOutOfTheRoot) {
  TempDir root, outside;
  WriteTestFile(outside / "f", "SECRET");
  // "x" exists only outside, so deleting, archiving, statting or listing it through "sw" can only
  // work by following the link.
  WriteTestFile(outside / "x/keep", "SECRET");
  WriteTestFile(root / "sw/f", "inside");
  WriteTestFile(root / "sw/tree/g", "inside");
  ASSERT_EQ(::symlink(outside.Path().c_str(), (root / "swl").c_str()), 0);
  files::testing::WriteTestArchive(root / "a.tar", files::testing::TestFormat::kTar, {{"ex/f", AE_IFREG, "x"}});
  // Taken before any thread starts, as the state that outside must still have at the end.
  const auto before = Snapshot(outside.Path());

  rpc::RpcRegistry methods;
  RegisterFileMethods(methods, runtime::NewRegistry());
  RegisterTransferMethods(methods);
  const auto ctx = testing::Granted(std::vector<std::string>{root.Path()});
  const auto call = [&](std::string_view method, const std::string& params) {
    return methods.calls.find(method)->second(ctx, json::Compact(params).value());
  };
  // Encodes a path as a JSON string with its quotes, which is why the placeholders in the
  // parameters below have none.
  const auto q = [](const std::string& s) { return json::Encode(s).value(); };

  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    while (!stop) {
      // One atomic exchange: "sw" is the directory one moment, the link the next.
      if (::renameat2(AT_FDCWD, (root / "sw").c_str(), AT_FDCWD, (root / "swl").c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });

  std::atomic<int> leaks{0};
  std::atomic<long> ok_ops{0};
  std::vector<std::thread> workers;
  const std::string sw = root / "sw";
  for (int w = 0; w < 3; ++w) {
    // The worker number is captured by value because the loop changes it; the rest is by reference
    // and outlives the threads, which are joined below.
    workers.emplace_back([&, w] {
      const auto until = Clock::now() + std::chrono::seconds(3);
      for (int i = 0; Clock::now() < until; ++i) {
        // Names differ by worker and round, such as "2-17", so operations do not collide on a
        // target left by another.
        const std::string n = fmt::format("{}-{}", w, i);
        rpc::Reply r;
        switch (i % 15) {
          case 0:
            r = call("fs.read", fmt::format(R"({{"path":{}}})", q(sw + "/f")));
            // The reply carries the content in its JSON form, so the search is for SECRET encoded
            // the same way.
            if (r.result && r.result->text.find(json::Encode(json::Bytes{"SECRET"}).value()) != std::string::npos)
              ++leaks;
            break;
          case 1: r = call("fs.write", fmt::format(R"({{"path":{},"content":"eA=="}})", q(sw + "/w" + n))); break;
          case 2: r = call("fs.create", fmt::format(R"({{"path":{}}})", q(sw + "/c" + n))); break;
          case 3: r = call("fs.mkdir", fmt::format(R"({{"path":{}}})", q(sw + "/m" + n + "/deep"))); break;
          case 4:
            r = call("fs.copy", fmt::format(R"({{"from":{},"to":{}}})", q(sw + "/tree"), q(root / "copy" + n)));
            break;
          case 5:
            r = call("fs.copy", fmt::format(R"({{"from":{},"to":{}}})", q(root / "a.tar"), q(sw + "/t" + n)));
            break;
          // Followed through the link, this would remove x/keep outside, which the final snapshot
          // would show.
          case 6: r = call("fs.delete", fmt::format(R"({{"path":{},"recursive":true}})", q(sw + "/x"))); break;
          case 7:
            r = call("fs.extract", fmt::format(R"({{"path":{},"dest":{}}})", q(root / "a.tar"), q(sw + "/e" + n)));
            break;
          case 8:
            r = call("fs.chmod", fmt::format(R"({{"path":{},"mode":"777","recursive":true}})", q(sw + "/tree")));
            break;
          case 9: {
            auto [sctx, cancel] = WithCancel(ctx);
            auto rec = std::make_shared<testing::RecordingSink>();
            rpc::AgentStream stream("d" + n, rec, sctx, cancel);
            auto err = methods.streams.find(protocol::kMethodFSDownload)
                           ->second(sctx, json::Compact(fmt::format(R"({{"path":{}}})", q(sw + "/f"))).value(), stream);
            // Frames are searched even when the handler failed, since content may have been sent
            // before the error.
            for (const auto& f : rec->Frames()) {
              if (f.data.data.find("SECRET") != std::string::npos) ++leaks;
            }
            if (err) r.error = *err;
            break;
          }
          case 10:
            // Moved out and back: through the link it would carry outside's
            // file into the root, or put the root's file outside.
            r = call("fs.rename", fmt::format(R"({{"from":{},"to":{}}})", q(sw + "/f"), q(root / "mv" + n)));
            // Only a file that was moved out can be moved back. The second reply replaces the
            // first, so the round counts as a success only if both moves worked.
            if (!r.error)
              r = call("fs.rename", fmt::format(R"({{"from":{},"to":{}}})", q(root / "mv" + n), q(sw + "/f")));
            break;
          // sw never holds an "x": only outside does, so seeing one is a leak.
          case 11:
            r = call("fs.archive",
                     fmt::format(R"({{"paths":[{}],"target":{}}})", q(sw + "/x"), q(root / "ar" + n + ".tar.gz")));
            // Success is itself the leak here, whatever the archive holds.
            if (!r.error) ++leaks;
            break;
          case 12:
            r = call("fs.stat", fmt::format(R"({{"path":{}}})", q(sw + "/x")));
            if (!r.error) ++leaks;
            break;
          case 13:
            r = call("fs.list", fmt::format(R"({{"path":{}}})", q(sw)));
            if (r.result && r.result->text.find(R"("name":"x")") != std::string::npos) ++leaks;
            break;
          case 14: {
            auto [sctx, cancel] = WithCancel(ctx);
            auto rec = std::make_shared<testing::RecordingSink>();
            rpc::AgentStream stream("u" + n, rec, sctx, cancel);
            // Both frames are queued before the handler is called, data first and then the end
            // mark, because this same thread runs the handler and nothing feeds the stream later.
            protocol::Envelope data, eof;
            data.op = protocol::kOpData;
            data.data.data = "uploaded";
            eof.op = protocol::kOpCtrl;
            eof.payload = json::Compact(R"({"eof":true})").value();
            (void)stream.in.Push(sctx, std::move(data));
            (void)stream.in.Push(sctx, std::move(eof));
            auto err =
                methods.streams.find(protocol::kMethodFSUpload)
                    ->second(sctx, json::Compact(fmt::format(R"({{"path":{}}})", q(sw + "/u" + n))).value(), stream);
            if (err) r.error = *err;
            break;
          }
        }
        // Errors are expected, as "sw" is the link for part of the time; successes are counted to
        // show that the operations were not simply all refused.
        if (!r.error) ++ok_ops;
      }
    });
  }
  // The workers end by their own deadline and the swapper runs until they have, so no operation
  // goes without the race. It is joined before the checks so that nothing moves while the trees
  // are read.
  for (auto& t : workers) t.join();
  stop = true;
  swapper.join();

  EXPECT_EQ(leaks.load(), 0);
  EXPECT_EQ(Snapshot(outside.Path()), before);
  // Snapshots hold content but no modes, so a change of permissions outside needs its own check.
  struct stat st {};
  ASSERT_EQ(::stat((outside / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "chmod reached outside";
  // Copies made inside hold nothing from outside.
  for (const auto& [path, content] : Snapshot(root.Path())) EXPECT_NE(content, "SECRET") << path;
  // The race was real: both forms were seen and work got done.
  EXPECT_GT(swaps.load(), 1000);
  // A low floor, there to fail a run in which nearly everything was refused and the absence of
  // leaks would prove little.
  EXPECT_GT(ok_ops.load(), 10);
  std::printf("swaps %ld, operations that succeeded %ld\n", swaps.load(), ok_ops.load());
}

}  // namespace
}  // namespace halvo::methods
