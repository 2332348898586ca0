// The notification client against a real datagram socket standing in for
// the service manager's, the parsing of what the manager hands over at
// start, and the descriptor store built on both.
#include "platform/service_notify.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fd_store.h"
#include "support/fake_service_manager.h"
#include "support/temp_dir.h"

namespace halvo::service {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

using FakeManager = testsupport::FakeServiceManager;

// Whether a and b are the same open file (same inode of the same pipe).
bool SameFile(int a, int b) {
  struct stat sa {
  }, sb{};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_ino == sb.st_ino && sa.st_dev == sb.st_dev;
}

TEST(NotifierTest, SendsStateAndDescriptorsToPathAndAbstractSockets) {
  testsupport::TempDir dir;
  for (const auto& where : {dir.Path(), std::filesystem::path()}) {
    FakeManager manager(where);
    ASSERT_TRUE(manager.Bound()) << manager.Name();
    SCOPED_TRACE(manager.Name());
    auto notifier = Notifier::Open(manager.Name());
    ASSERT_TRUE(notifier) << notifier.error().Message();

    ASSERT_TRUE((*notifier)->Send("READY=1\nSTATUS=connected"));
    auto ready = manager.Receive().value();
    EXPECT_EQ(ready.text, "READY=1\nSTATUS=connected");
    EXPECT_THAT(ready.fds, IsEmpty());

    auto pipe = OpenPipe();
    ASSERT_TRUE(pipe);
    const int fds[] = {pipe->read.Get(), pipe->write.Get()};
    ASSERT_TRUE((*notifier)->Send("FDSTORE=1\nFDNAME=x", fds));
    auto stored = manager.Receive().value();
    EXPECT_EQ(stored.text, "FDSTORE=1\nFDNAME=x");
    ASSERT_EQ(stored.fds.size(), 2u);
    EXPECT_TRUE(SameFile(stored.fds[0].Get(), pipe->read.Get()));
    // The descriptor received works: what goes into the pipe comes out of it.
    ASSERT_EQ(::write(pipe->write.Get(), "z", 1), 1);
    char c = 0;
    EXPECT_EQ(::read(stored.fds[0].Get(), &c, 1), 1);
    EXPECT_EQ(c, 'z');
  }
}

TEST(NotifierTest, NoSocketMeansNoNotifierAndAGoneOneFails) {
  testsupport::TempDir dir;
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(Notifier::FromEnvironment(), nullptr);
  ::setenv("NOTIFY_SOCKET", "relative/path", 1);
  EXPECT_EQ(Notifier::FromEnvironment(), nullptr);
  ::unsetenv("NOTIFY_SOCKET");

  auto notifier = Notifier::Open((dir.Path() / "nobody").string());
  ASSERT_TRUE(notifier);
  auto sent = (*notifier)->Send("READY=1");
  ASSERT_FALSE(sent);
  EXPECT_THAT(sent.error().Message(), ::testing::StartsWith("notify: "));
}

TEST(ListenFdsTest, Parse) {
  const pid_t self = 4242;
  const struct {
    const char* what;
    const char* pid;
    const char* fds;
    const char* names;
    const char* at;
    std::vector<ListenFd> want;
  } cases[] = {
      {"from 3 on, named", "4242", "2", "a:b", nullptr, {{3, "a"}, {4, "b"}}},
      {"another process's", "4243", "2", "a:b", nullptr, {}},
      {"no pid", nullptr, "2", "a:b", nullptr, {}},
      {"count not a number", "4242", "2x", "a:b", nullptr, {}},
      {"count zero", "4242", "0", "", nullptr, {}},
      {"names missing", "4242", "3", "a", nullptr, {{3, "a"}, {4, "unknown"}, {5, "unknown"}}},
      {"empty name", "4242", "2", ":b", nullptr, {{3, "unknown"}, {4, "b"}}},
      {"numbers given", "4242", "2", "a:b", "17,9", {{17, "a"}, {9, "b"}}},
      {"numbers of another count", "4242", "2", "a:b", "17", {{3, "a"}, {4, "b"}}},
      {"numbers malformed", "4242", "2", "a:b", "17,x", {{3, "a"}, {4, "b"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseListenFds(self, c.pid, c.fds, c.names, c.at), c.want) << c.what;
  }
}

TEST(ListenFdsTest, ValidNames) {
  EXPECT_TRUE(ValidFdName("daemon.web.stdout"));
  EXPECT_TRUE(ValidFdName(std::string(255, 'a')));
  EXPECT_FALSE(ValidFdName(std::string(256, 'a')));
  EXPECT_FALSE(ValidFdName(""));
  EXPECT_FALSE(ValidFdName("a:b"));
  EXPECT_FALSE(ValidFdName("a\nb"));
}

TEST(WatchdogTest, Period) {
  EXPECT_EQ(WatchdogPeriod(7, "30000000", nullptr), std::chrono::seconds(10));
  EXPECT_EQ(WatchdogPeriod(7, "30000000", "7"), std::chrono::seconds(10));
  EXPECT_EQ(WatchdogPeriod(7, "20000000", "8"), std::nullopt);
  EXPECT_EQ(WatchdogPeriod(7, nullptr, nullptr), std::nullopt);
  EXPECT_EQ(WatchdogPeriod(7, "0", nullptr), std::nullopt);
}

// The store against the fake manager: what it holds here and what it tells
// the manager stay the same.
TEST(FdStoreTest, PutReplaceRemoveTellTheManager) {
  testsupport::TempDir dir;
  FakeManager manager(dir.Path());
  ASSERT_TRUE(manager.Bound());
  auto notifier = Notifier::Open(manager.Name());
  ASSERT_TRUE(notifier);
  FdStore store(std::move(*notifier), {});
  auto a = OpenPipe();
  auto b = OpenPipe();
  ASSERT_TRUE(a && b);

  ASSERT_TRUE(store.Put("daemon.web.stdout", a->read.Get()));
  auto first = manager.Receive().value();
  EXPECT_EQ(first.text, "FDSTORE=1\nFDNAME=daemon.web.stdout");
  ASSERT_EQ(first.fds.size(), 1u);
  EXPECT_TRUE(SameFile(first.fds[0].Get(), a->read.Get()));

  // A name given again drops the older descriptor at the manager first.
  ASSERT_TRUE(store.Put("daemon.web.stdout", b->read.Get()));
  EXPECT_EQ(manager.Receive().value().text, "FDSTOREREMOVE=1\nFDNAME=daemon.web.stdout");
  auto second = manager.Receive().value();
  ASSERT_EQ(second.fds.size(), 1u);
  EXPECT_TRUE(SameFile(second.fds[0].Get(), b->read.Get()));
  EXPECT_EQ(store.Size(), 1u);

  EXPECT_FALSE(store.Put("bad:name", a->read.Get()));
  EXPECT_FALSE(manager.Pending());

  store.Remove("daemon.web.stdout");
  EXPECT_EQ(manager.Receive().value().text, "FDSTOREREMOVE=1\nFDNAME=daemon.web.stdout");
  EXPECT_EQ(store.Size(), 0u);
  store.Remove("daemon.web.stdout");  // unknown now: nothing to say
  EXPECT_FALSE(manager.Pending());
}

TEST(FdStoreTest, InheritedAreTakenOnceAndTheRestDropped) {
  testsupport::TempDir dir;
  FakeManager manager(dir.Path());
  auto notifier = Notifier::Open(manager.Name());
  ASSERT_TRUE(notifier);
  auto a = OpenPipe();
  auto b = OpenPipe();
  ASSERT_TRUE(a && b);
  std::vector<std::pair<std::string, Fd>> inherited;
  inherited.emplace_back("daemon.web.stdout", std::move(a->read));
  inherited.emplace_back("daemon.gone.stdout", std::move(b->read));
  FdStore store(std::move(*notifier), std::move(inherited));

  EXPECT_THAT(store.Unclaimed("daemon."), UnorderedElementsAre("daemon.web.stdout", "daemon.gone.stdout"));
  Fd web = store.Take("daemon.web.stdout");
  ASSERT_TRUE(web);
  ASSERT_EQ(::write(a->write.Get(), "q", 1), 1);
  char c = 0;
  EXPECT_EQ(::read(web.Get(), &c, 1), 1);
  EXPECT_FALSE(store.Take("daemon.web.stdout")) << "taken twice";
  EXPECT_FALSE(store.Take("daemon.never.stdout"));

  store.DropUnclaimed();
  EXPECT_EQ(manager.Receive().value().text, "FDSTOREREMOVE=1\nFDNAME=daemon.gone.stdout");
  EXPECT_FALSE(manager.Pending());
  // The taken one stays stored: the manager still holds it for the next
  // agent.
  EXPECT_EQ(store.Size(), 1u);
}

TEST(FdStoreTest, PrepareExecAnnouncesTheHeldDescriptorsInheritable) {
  FdStore store(nullptr, {});
  EXPECT_THAT(store.PrepareExec(), IsEmpty());
  store.UnprepareExec();

  auto a = OpenPipe();
  ASSERT_TRUE(a);
  ASSERT_TRUE(store.Put("terminal.s1.pty", a->read.Get()));
  ASSERT_TRUE(store.Put("daemon.web.stdin", a->write.Get()));
  auto env = store.PrepareExec();
  ASSERT_EQ(env.size(), 4u);
  EXPECT_EQ(env[0], fmt::format("LISTEN_PID={}", ::getpid()));
  EXPECT_EQ(env[1], "LISTEN_FDS=2");
  EXPECT_EQ(env[2], "LISTEN_FDNAMES=daemon.web.stdin:terminal.s1.pty");
  const std::string at = env[3].substr(env[3].find('=') + 1);
  // What the new image would parse out of it: the same open files.
  auto parsed = ParseListenFds(::getpid(), std::to_string(::getpid()).c_str(), "2", "daemon.web.stdin:terminal.s1.pty",
                               at.c_str());
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_TRUE(SameFile(parsed[0].fd, a->write.Get()));
  EXPECT_TRUE(SameFile(parsed[1].fd, a->read.Get()));
  EXPECT_EQ(::fcntl(parsed[0].fd, F_GETFD) & FD_CLOEXEC, 0);
  store.UnprepareExec();
  EXPECT_NE(::fcntl(parsed[0].fd, F_GETFD) & FD_CLOEXEC, 0);
}

}  // namespace
}  // namespace halvo::service
