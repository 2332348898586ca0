#include "methods/files.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "core/base64.h"
#include "files/archive_fixture.h"
#include "files/extract.h"
#include "files/operations.h"
#include "files_fixture.h"
#include "protocol/fs_records.h"
#include "protocol/methods.h"
#include "rpc/reply_budget.h"
#include "runtime/registry.h"
#include "support/eventually.h"

namespace halvo::methods {
namespace {

using testing::TempDir;
using testing::WriteTestFile;

// Encodes a path as a complete JSON string, quotes and escapes included. That is why the templates
// below have no quotes around a path's placeholder, while plain base64 content needs its own.
std::string Q(const std::string& s) { return json::Encode(s).value(); }

// The registered call handlers, called as the session calls them.
class FileMethodsTest : public ::testing::Test {
 protected:
  // The registry gets no providers, so a request that names a runtime finds nothing behind it.
  FileMethodsTest() { RegisterFileMethods(methods_, runtime::NewRegistry()); }

  rpc::Reply Call(std::string_view method, const std::string& params, const Context& ctx = Context::Background()) {
    // The lookup is not checked, so the method must be a registered one, and the parameters must
    // be valid JSON because the compacted text is unwrapped at once.
    return methods_.calls.find(method)->second(ctx, json::Compact(params).value());
  }
  // "ok", or "<code>: <message>" of the wire error.
  std::string Answer(std::string_view method, const std::string& params, const Context& ctx = Context::Background()) {
    auto r = Call(method, params, ctx);
    return r.error ? r.error->code + ": " + r.error->message : "ok";
  }

  rpc::RpcRegistry methods_;
  TempDir d_;
};

// Every failure keeps the code and text the control plane has always seen:
// refusals are "invalid", missing files "not_found", files in the way
// "invalid", and other failures "internal".
TEST_F(FileMethodsTest, FailuresAnswerTheirWireCodes) {
  // The entries serve the cases below: "full" holds a file, so deleting it without "recursive"
  // fails; "emptydir" is a directory in the way of a rename; the entry in evil.tar climbs out of
  // the directory it is extracted to. "missing" is never created.
  WriteTestFile(d_ / "file", "x");
  WriteTestFile(d_ / "full/x", "x");
  ASSERT_EQ(::mkdir((d_ / "emptydir").c_str(), 0755), 0);
  files::testing::WriteTestArchive(d_ / "evil.tar", files::testing::TestFormat::kTar, {{"../evil", AE_IFREG, "x"}});
  const std::string file = Q(d_ / "file"), missing = Q(d_ / "missing"), full = Q(d_ / "full");

  const struct {
    std::string_view method;
    std::string params;
    std::string want;  // "<code>: <message>", or just "<code>:" when only the code is fixed
  } cases[] = {
      {protocol::kMethodFSList, fmt::format(R"({{"path":{}}})", file), "internal:"},
      {protocol::kMethodFSStat, fmt::format(R"({{"path":{}}})", missing), "not_found:"},
      {protocol::kMethodFSRead, fmt::format(R"({{"path":{}}})", full), "invalid: path is a directory"},
      {protocol::kMethodFSMkdir, fmt::format(R"({{"path":{}}})", file), "internal:"},
      {protocol::kMethodFSRename, fmt::format(R"({{"from":{},"to":{}}})", file, Q(d_ / "emptydir")), "invalid:"},
      {protocol::kMethodFSRename, fmt::format(R"({{"from":{},"to":{}}})", missing, Q(d_ / "x")), "not_found:"},
      {protocol::kMethodFSCreate, fmt::format(R"({{"path":{}}})", file), "invalid:"},
      {protocol::kMethodFSCopy, fmt::format(R"({{"from":{},"to":{}}})", full, Q(d_ / "full/b")),
       "invalid: cannot copy a directory into itself"},
      {protocol::kMethodFSCopy, fmt::format(R"({{"from":{},"to":{}}})", full, Q(d_ / "full/")),
       "invalid: source and destination are identical"},
      {protocol::kMethodFSCopy, fmt::format(R"({{"from":{},"to":{}}})", file, Q(d_ / "nope/f")), "not_found:"},
      {protocol::kMethodFSChmod, fmt::format(R"({{"path":{},"mode":"9"}})", file),
       "invalid: mode must be octal, e.g. 644 or 0755"},
      {protocol::kMethodFSDelete, R"({"path":"/","recursive":true})", "invalid: refusing to delete filesystem root"},
      {protocol::kMethodFSDelete, fmt::format(R"({{"path":{}}})", full),
       "internal: remove " + d_ / "full" + ": Directory not empty"},
      {protocol::kMethodFSDelete, fmt::format(R"({{"path":{}}})", missing), "not_found:"},
      {protocol::kMethodFSArchive, fmt::format(R"({{"paths":[],"target":{}}})", Q(d_ / "t.tar.gz")),
       "invalid: no source paths"},
      {protocol::kMethodFSArchive, fmt::format(R"({{"paths":[{}],"target":{}}})", full, file), "invalid:"},
      {protocol::kMethodFSArchive, fmt::format(R"({{"paths":[{},{}],"target":{}}})", full, missing, Q(d_ / "h.tgz")),
       "not_found:"},
      {protocol::kMethodFSExtract, fmt::format(R"({{"path":{}}})", Q(d_ / "archive.rar")),
       "internal: unsupported archive format: archive.rar"},
      {protocol::kMethodFSExtract, fmt::format(R"({{"path":{},"dest":{}}})", Q(d_ / "evil.tar"), Q(d_ / "dest")),
       R"(internal: archive entry "../evil" escapes the destination)"},
      {protocol::kMethodFSRead, R"({"path":"relative"})", "invalid: path must be absolute"},
  };
  // The cases share one directory and run in order, so each relies on the failures before it
  // having left "file", "full" and "emptydir" in place.
  for (const auto& c : cases) {
    const std::string got = Answer(c.method, c.params);
    // With a bare code the text after it is free, but there must be some: the added space makes
    // "not_found:" match "not_found: ..." and nothing shorter.
    if (c.want.ends_with(':')) {
      EXPECT_TRUE(got.starts_with(c.want + " ")) << c.method << " " << c.params << " -> " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.method << " " << c.params;
    }
  }
  // The archive case for this target lists an existing source before the missing one, so a target
  // left behind would show that a failed call keeps partial output.
  EXPECT_FALSE(testing::Exists(d_ / "h.tgz"));
}

TEST_F(FileMethodsTest, TooLargeContentIsInvalid) {
  // One byte over the limit once decoded; the base64 text that travels in the request is about a
  // third longer.
  const std::string content = Base64Encode(std::string(files::kMaxWriteBytes + 1, 'a'));
  EXPECT_EQ(Answer(protocol::kMethodFSWrite, fmt::format(R"({{"path":{},"content":"{}"}})", Q(d_ / "over"), content)),
            "invalid: content too large");
  // The refusal must not leave an empty or partial file either.
  EXPECT_FALSE(testing::Exists(d_ / "over"));
}

// The roots granted with the request reach the file manager.
TEST_F(FileMethodsTest, GrantedRootsConfineTheOperations) {
  TempDir a, b;
  // The third field is the root's directory and the fourth the names protected inside it: none in
  // the first root, spec.json in the second.
  const auto ctx =
      testing::Granted(std::vector<protocol::FileRoot>{{"", "", a.Path(), {}}, {"", "", b.Path(), {"spec.json"}}});
  WriteTestFile(a / "x", "1");
  // Source and destination may lie in different roots, as long as each is inside one of them.
  EXPECT_EQ(Answer(protocol::kMethodFSCopy, fmt::format(R"({{"from":{},"to":{}}})", Q(a / "x"), Q(b / "y")), ctx),
            "ok");
  // spec.json does not exist in the second root, so the refusal rests on the name and not on a
  // file being in the way.
  EXPECT_EQ(
      Answer(protocol::kMethodFSCopy, fmt::format(R"({{"from":{},"to":{}}})", Q(a / "x"), Q(b / "spec.json")), ctx),
      "invalid: this file belongs to Halvo and cannot be changed here");
  // The root itself is refused even with "recursive" set, although paths below it may be changed.
  EXPECT_EQ(Answer(protocol::kMethodFSDelete, fmt::format(R"({{"path":{},"recursive":true}})", Q(b.Path())), ctx),
            "invalid: this directory is the root of your access and cannot be changed");
  EXPECT_EQ(Answer(protocol::kMethodFSRead, R"({"path":"/etc/hostname"})", ctx),
            "invalid: path is outside the directories this access covers");
  EXPECT_EQ(Answer(protocol::kMethodFSRead, R"({"path":"/etc/hostname"})"), "ok");  // no roots: unconfined
}

TEST_F(FileMethodsTest, ResultRecords) {
  WriteTestFile(d_ / "five", "12345");
  ASSERT_EQ(::mkdir((d_ / "empty").c_str(), 0755), 0);
  // The list of an empty directory has to be an empty array, not null.
  auto listed = Call(protocol::kMethodFSList, fmt::format(R"({{"path":{}}})", Q(d_ / "empty")));
  ASSERT_TRUE(listed.result);
  EXPECT_EQ(listed.result->text, R"({"path":)" + Q(d_ / "empty") + R"(,"entries":[]})");
  // With maxBytes 2, "12" is kept of "12345", which is MTI= in base64. The size stays that of the
  // whole file, 5, so a client can tell how much is left out.
  auto read = Call(protocol::kMethodFSRead, fmt::format(R"({{"path":{},"maxBytes":2}})", Q(d_ / "five")));
  ASSERT_TRUE(read.result);
  EXPECT_EQ(read.result->text, R"({"content":"MTI=","size":5,"truncated":true})");
  auto stat = Call(protocol::kMethodFSStat, fmt::format(R"({{"path":{}}})", Q(d_ / "five")));
  ASSERT_TRUE(stat.result);
  // The pattern must match the whole text, so it also fixes the order of the fields. The directory
  // part of the path and the time differ from run to run and are left open.
  EXPECT_THAT(
      stat.result->text,
      ::testing::MatchesRegex(
          R"(\{"name":"five","path":".*/five","size":5,"mode":"-rw-r--r--","modTime":"[^"]+","isDir":false,"isSymlink":false\})"));
  // "eA==" is base64 for "x", so the file must hold the decoded byte.
  EXPECT_FALSE(Call(protocol::kMethodFSWrite, fmt::format(R"({{"path":{},"content":"eA=="}})", Q(d_ / "w"))).error);
  EXPECT_EQ(testing::ReadTestFile(d_ / "w"), "x");
  auto roots = Call(protocol::kMethodFSRoots, R"({"runtimes":[{"type":"docker","id":"x"}]})");
  ASSERT_TRUE(roots.result);
  EXPECT_EQ(roots.result->text, R"({"roots":[]})");  // an unknown runtime offers nothing
}

// Names that are not UTF-8 list in a form of their own (a NUL and two hex
// digits per byte), never as a look-alike of another file, and the listed
// path reaches the file listed: b"\xff.conf" and a file really named
// "\ufffd.conf" are two entries, each read and deleted by its own path.
TEST_F(FileMethodsTest, NamesThatAreNotUtf8ListApartAndReachTheirFile) {
  const std::string raw = d_ / "\xff.conf", lookalike = d_ / "\xef\xbf\xbd.conf";
  WriteTestFile(raw, "raw");
  WriteTestFile(lookalike, "lookalike");
  WriteTestFile(d_ / "caf\xc3\xa9", "utf8");
  auto listed = Call(protocol::kMethodFSList, fmt::format(R"({{"path":{}}})", Q(d_.Path())));
  ASSERT_TRUE(listed.result);
  auto list = protocol::Decode<protocol::FSListResult>(*listed.result);
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const auto& e : list->entries) names.push_back(e.name);
  // Valid UTF-8 stays as it is; the invalid byte becomes "\u0000ff".
  // Sorted by the names' bytes.
  EXPECT_THAT(names, ::testing::ElementsAre("caf\xc3\xa9", "\xef\xbf\xbd.conf", std::string("\0ff.conf", 8)));
  EXPECT_THAT(listed.result->text, ::testing::HasSubstr(R"("name":"\u0000ff.conf")"));
  for (const auto& [entry, content] : {std::pair{list->entries[2], "raw"}, std::pair{list->entries[1], "lookalike"}}) {
    auto read = Call(protocol::kMethodFSRead, fmt::format(R"({{"path":{}}})", Q(entry.path)));
    ASSERT_TRUE(read.result) << entry.name;
    auto got = protocol::Decode<protocol::FSReadResult>(*read.result);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->content.data, content);
    auto stat = Call(protocol::kMethodFSStat, fmt::format(R"({{"path":{}}})", Q(entry.path)));
    ASSERT_TRUE(stat.result);
    EXPECT_EQ(protocol::Decode<protocol::FSEntry>(*stat.result)->path, entry.path);
  }
  EXPECT_EQ(Answer(protocol::kMethodFSDelete, fmt::format(R"({{"path":{}}})", Q(list->entries[2].path))), "ok");
  EXPECT_FALSE(testing::Exists(raw));
  EXPECT_EQ(testing::ReadTestFile(lookalike), "lookalike");
  // A rename and a write reach names that are not UTF-8 the same way.
  const std::string made = d_.Path() + std::string("/\0fe", 4);
  EXPECT_EQ(Answer(protocol::kMethodFSWrite, fmt::format(R"({{"path":{},"content":"eA=="}})", Q(made))), "ok");
  EXPECT_EQ(testing::ReadTestFile(d_ / "\xfe"), "x");
  EXPECT_EQ(Answer(protocol::kMethodFSRename,
                   fmt::format(R"({{"from":{},"to":{}}})", Q(made), Q(d_.Path() + std::string("/\0fd", 4)))),
            "ok");
  EXPECT_EQ(testing::ReadTestFile(d_ / "\xfd"), "x");

  // Only the form a listing gives is taken: an escape of what is valid
  // UTF-8, a bad escape and an escaped NUL are refused.
  for (const std::string& bad : {std::string("/\0"
                                             "41",
                                             4),
                                 std::string("/\0c3\0a9", 7), std::string("/\0zz", 4), std::string("/\0f", 3),
                                 std::string("/\0"
                                             "00",
                                             4)}) {
    EXPECT_EQ(Answer(protocol::kMethodFSStat, fmt::format(R"({{"path":{}}})", Q(d_.Path() + bad))),
              "invalid: path must be absolute")
        << json::Encode(bad).value();
  }
}

// A listing never builds a message the protocol cannot carry: 200 000
// entries with long names would be about 80 MiB; the answer holds the first
// entries in name order that fit, and says it was cut.
TEST_F(FileMethodsTest, AHugeDirectoryListsWhatFitsInOneMessage) {
  const std::string dir = d_ / "huge";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dfd, 0);
  constexpr int kFiles = 200000;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = fmt::format("{:06}-{}", i, std::string(120, 'n'));
    const int fd = ::openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
  }
  ::close(dfd);
  auto listed = Call(protocol::kMethodFSList, fmt::format(R"({{"path":{}}})", Q(dir)));
  ASSERT_TRUE(listed.result);
  EXPECT_LE(listed.result->text.size(), kMaxListBytes + 4096);
  auto list = protocol::Decode<protocol::FSListResult>(*listed.result);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->truncated);
  ASSERT_GT(list->entries.size(), 1000u);
  ASSERT_LT(list->entries.size(), static_cast<std::size_t>(kFiles));
  for (std::size_t i = 0; i < list->entries.size(); i += 997) {
    EXPECT_EQ(list->entries[i].name, fmt::format("{:06}-{}", i, std::string(120, 'n')));
  }
  // A directory that fits says nothing of truncation.
  auto small = Call(protocol::kMethodFSList, fmt::format(R"({{"path":{}}})", Q(d_.Path())));
  ASSERT_TRUE(small.result);
  EXPECT_THAT(small.result->text, ::testing::Not(::testing::HasSubstr("truncated")));
}

// A reply of megabytes takes its share of the session's reply budget before
// it is built, of about its size as text; a small one takes none.
TEST_F(FileMethodsTest, LargeRepliesTakeAShareOfTheReplyBudgetOfTheirSize) {
  constexpr std::size_t kMiB = 1024 * 1024;
  WriteTestFile(d_ / "big", std::string(3 * kMiB, 'b'));
  WriteTestFile(d_ / "small", std::string(1024, 's'));
  const std::string dir = d_ / "many";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  for (int i = 0; i < 2000; ++i) WriteTestFile(fmt::format("{}/{:04}-{}", dir, i, std::string(150, 'n')), "");
  struct Case {
    const char* name;
    std::string_view method;
    std::string params;
    bool shared;
  };
  const Case cases[] = {
      {"whole file", protocol::kMethodFSRead, fmt::format(R"({{"path":{}}})", Q(d_ / "big")), true},
      {"first MiB", protocol::kMethodFSRead, fmt::format(R"({{"path":{},"maxBytes":1048576}})", Q(d_ / "big")), true},
      {"small file", protocol::kMethodFSRead, fmt::format(R"({{"path":{}}})", Q(d_ / "small")), false},
      {"long listing", protocol::kMethodFSList, fmt::format(R"({{"path":{}}})", Q(dir)), true},
      {"short listing", protocol::kMethodFSList, fmt::format(R"({{"path":{}}})", Q(d_.Path())), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto budget = ByteBudget::Make(64 * kMiB);
    auto slot = std::make_shared<rpc::ReplySlot>();
    auto reply = Call(c.method, c.params, rpc::WithReplyBudget(Context::Background(), budget, slot));
    ASSERT_TRUE(reply.result) << (reply.error ? reply.error->message : "");
    const auto share = slot->Take();
    if (!c.shared) {
      EXPECT_EQ(share.Bytes(), 0u);
      continue;
    }
    EXPECT_GE(share.Bytes(), reply.result->text.size());
    EXPECT_LE(share.Bytes(), reply.result->text.size() + 1024);
  }
}

TEST_F(FileMethodsTest, AReadWaitsForItsShareBeforeReadingUntilItsContextEnds) {
  constexpr std::size_t kMiB = 1024 * 1024;
  WriteTestFile(d_ / "big", std::string(3 * kMiB, 'b'));
  const std::string params = fmt::format(R"({{"path":{}}})", Q(d_ / "big"));
  auto budget = ByteBudget::Make(kMiB);
  for (bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "given room");
    auto held = budget->Take(Context::Background(), kMiB);
    ASSERT_TRUE(held);
    auto slot = std::make_shared<rpc::ReplySlot>();
    auto [ctx, cancel] = WithCancel(Context::Background());
    rpc::Reply reply;
    std::thread call(
        [&, ctx = ctx] { reply = Call(protocol::kMethodFSRead, params, rpc::WithReplyBudget(ctx, budget, slot)); });
    ASSERT_TRUE(testsupport::Eventually([&] { return budget->Waiting() == 1; }));
    if (cancelled) {
      cancel();
    } else {
      held->Release();
    }
    call.join();
    if (cancelled) {
      ASSERT_TRUE(reply.error);
      EXPECT_EQ(reply.error->message, "context canceled");
      EXPECT_EQ(slot->Take().Bytes(), 0u);
      continue;
    }
    ASSERT_TRUE(reply.result);
    auto read = protocol::Decode<protocol::FSReadResult>(*reply.result);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->content.data, std::string(3 * kMiB, 'b'));
    EXPECT_GT(slot->Take().Bytes(), 4 * kMiB) << "a share larger than the budget takes all of it";
  }
}

// Failures no request can provoke cheaply still answer through the same table.
TEST(FileErrorRulesTest, ArchiveLimitsAreInternal) {
  TempDir d;
  // The entries hold 5 + 5 = 10 bytes, equal to the 10 passed to the extraction below, and that is
  // already enough to make it fail.
  files::testing::WriteTestArchive(d / "a.tar", files::testing::TestFormat::kTar,
                                   {{"one", AE_IFREG, "12345"}, {"two", AE_IFREG, "67890"}});
  auto r = files::ExtractArchive(Context::Background(), d / "a.tar", d / "dest", 10);
  ASSERT_FALSE(r);
  const auto wire = FileErrorRules()(r.error());
  EXPECT_EQ(wire.code, "internal");
  EXPECT_EQ(wire.message, "archive exceeds the extraction size limit");
}

}  // namespace
}  // namespace halvo::methods
