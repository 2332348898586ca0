/*
 * Checks that ProbeCache reuses an answer while the paths it was told to watch stay as they were,
 * and that CommandPaths lists the places where a command would be looked up. Each probe returns a
 * running count, so the value from Get tells which probe produced it. The files are real ones in a
 * temporary directory, put back to a known state before each case.
 */
#include "execx/probe_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace halvo::execx {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary that closes at the end of the statement, so the text is on disk on
// return. An existing file is truncated in place and stays the same file, unlike one replaced by
// rename.
void WriteText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

// A tool on a PATH of two directories and a plugin directory: every change
// to what the probe would run must make the next Get probe again, and
// nothing else may.
TEST(ProbeCache, ProbesAgainExactlyWhenAnInputChanged) {
  testsupport::TempDir tmp;
  const fs::path first = tmp.Path() / "first";
  const fs::path second = tmp.Path() / "second";
  const fs::path plugins = tmp.Path() / "plugins";
  for (const auto& d : {first, second, plugins}) fs::create_directories(d);
  const auto fresh = [&] {
    WriteText(second / "tool", "#!/bin/sh\n");
    fs::permissions(second / "tool", fs::perms::owner_all);
    WriteText(plugins / "plugin", "v1");
  };

  struct Case {
    const char* name;
    std::function<void()> change;
    bool probes_again;
  };
  // The unrelated file changes the parent directory, which is not among the inputs, so that change
  // must not count.
  const std::vector<Case> cases = {
      {"nothing changed", [] {}, false},
      {"a file beside them appeared", [&] { WriteText(tmp.Path() / "unrelated", "x"); }, false},
      {"same size rewritten later",
       [&] {
         // The access time is left alone and the modification time becomes one billion seconds
         // after the epoch, in 2001. Size and content stay, and a test for a newer modification
         // time would miss the change.
         timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
         ::utimensat(AT_FDCWD, (plugins / "plugin").c_str(), times, 0);
       },
       true},
      {"grew", [&] { WriteText(plugins / "plugin", "version 2"); }, true},
      {"replaced by rename",
       [&] {
         // The new file has the same two bytes as the old one, so its size gives nothing away.
         WriteText(tmp.Path() / "new", "v1");
         fs::rename(tmp.Path() / "new", plugins / "plugin");
       },
       true},
      {"no longer executable", [&] { fs::permissions(second / "tool", fs::perms::owner_read); }, true},
      {"removed", [&] { fs::remove(plugins / "plugin"); }, true},
      {"put earlier on PATH", [&] { WriteText(first / "tool", "#!/bin/sh\n"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the last case, which puts a tool in the first directory. Removing a missing file is
    // no error.
    fs::remove(first / "tool");
    fresh();
    int probes = 0;
    // The first path does not exist yet when the cache is filled. It is listed all the same,
    // because its later appearance must count as a change.
    ProbeCache<int> cache([&] {
      auto inputs = std::vector<std::string>{(first / "tool").string(), (second / "tool").string()};
      inputs.push_back(plugins.string());
      inputs.push_back((plugins / "plugin").string());
      return inputs;
    });
    const auto probe = [&] { return ProbeCache<int>::Probed{++probes}; };
    EXPECT_EQ(cache.Get(probe), 1);
    EXPECT_EQ(cache.Get(probe), 1);
    c.change();
    EXPECT_EQ(cache.Get(probe), c.probes_again ? 2 : 1);
    EXPECT_EQ(cache.Get(probe), c.probes_again ? 2 : 1) << "the fresh answer is kept in turn";
  }
}

TEST(ProbeCache, AnAnswerCutShortIsNeverReused) {
  testsupport::TempDir tmp;
  int probes = 0;
  ProbeCache<int> cache([&] { return std::vector<std::string>{tmp.Path().string()}; });
  // The false marks the answer as unfinished: Get returns it but the next call probes again,
  // giving 1 and then 2. The finished answer 3 is then kept.
  const auto cut_short = [&] { return ProbeCache<int>::Probed{++probes, false}; };
  EXPECT_EQ(cache.Get(cut_short), 1);
  EXPECT_EQ(cache.Get(cut_short), 2);
  const auto finished = [&] { return ProbeCache<int>::Probed{++probes, true}; };
  EXPECT_EQ(cache.Get(finished), 3);
  EXPECT_EQ(cache.Get(finished), 3);
}

TEST(CommandPaths, FollowThePathInOrder) {
  const char* saved = std::getenv("PATH");
  // Copied before PATH is set, since the pointer from getenv may not outlive that change.
  const std::string old = saved ? saved : "";
  ::setenv("PATH", "/a:/b/c::/d", 1);
  // The empty element between the two colons stands for the current directory, hence "./docker". A
  // name with a slash, as in the next two checks, skips PATH altogether.
  EXPECT_EQ(CommandPaths("docker"), (std::vector<std::string>{"/a/docker", "/b/c/docker", "./docker", "/d/docker"}));
  EXPECT_EQ(CommandPaths("/usr/bin/docker"), (std::vector<std::string>{"/usr/bin/docker"}));
  EXPECT_EQ(CommandPaths("bin/docker"), (std::vector<std::string>{"bin/docker"}));
  if (saved) {
    ::setenv("PATH", old.c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
}

}  // namespace
}  // namespace halvo::execx
