// Keeping the previous build and going back to it when a new one does not
// come back connected.
//
// Beside the installed executable <exe> lie, after an update:
//   <exe>.previous  the build that ran before it (the last one that came
//                   back connected), a hard link when the file system
//                   allows one, else a copy;
//   <exe>.pending   the marker of an update on trial: the new build's
//                   version on the first line, and a second line
//                   "started" once a start of the new build has read it.
//
// An update writes both before its rename (PrepareInstall). Every start
// of the agent looks at the marker first (OnStart):
//   - none: a start like any other;
//   - not yet started: this is the new build's first start; the marker is
//     stamped "started" and the start is a trial, which ends when a
//     session is established (Confirm removes the marker) or, after
//     kTrialPeriod without one, in a roll-back;
//   - started already: the start before this one was the new build's and
//     it ended (crashed, was killed by the watchdog, exited) before it
//     connected, so the previous build is put back (RollBack) and run.
// This holds under a service manager that restarts the agent whatever
// its exit (Restart=always in the packaged unit): a crash of the new
// build brings the next start, which finds the stamped marker. A build
// that crashes before it reads the marker never passes the self-test the
// update runs before installing, which takes the same path through the
// entry.
//
// Not thread-safe across processes beyond what renames give: one update
// at a time is the control plane's to ensure; concurrent ones leave one
// marker, the last written.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/duration.h"
#include "core/error.h"

namespace halvo::update {

// How long a new build has, from its first start, to establish a session.
inline constexpr Duration kTrialPeriod = std::chrono::minutes(5);

std::filesystem::path PreviousPath(const std::filesystem::path& exe);
std::filesystem::path PendingPath(const std::filesystem::path& exe);

// Before the new build is renamed over exe: keeps exe as <exe>.previous
// and writes the marker naming version. While an earlier update is still
// pending (never confirmed) its <exe>.previous is kept: the file at exe
// has not been seen to connect. Fails with the file system's error;
// nothing is installed then.
Result<void> PrepareInstall(const std::filesystem::path& exe, std::string_view version);

// The rename failed: the marker goes, so that no start takes the build
// that is still in place for one on trial.
void AbandonInstall(const std::filesystem::path& exe);

enum class StartKind {
  kNormal,    // no update pending
  kTrial,     // the first start of a new build (the marker is now stamped)
  kRollBack,  // the new build ended before it connected: go back
};

struct Start {
  StartKind kind = StartKind::kNormal;
  // The pending build's version, from the marker.
  std::string version;
};

// Reads (and on a first start stamps) the marker of exe. A marker that
// cannot be stamped is treated as stamped: a start that cannot record its
// trial rolls back on its next start rather than looping on a bad build.
Start OnStart(const std::filesystem::path& exe);

// Puts <exe>.previous back at exe (a rename: the previous build is then
// the only copy) and removes the marker. Fails with "roll back: ..." when
// there is no previous build or the rename fails; the marker is removed
// then too, so that the build in place goes on being started.
Result<void> RollBack(const std::filesystem::path& exe);

// The new build established a session: the update is done.
void Confirm(const std::filesystem::path& exe);

}  // namespace halvo::update
