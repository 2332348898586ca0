// What a start of the agent does about an update still on trial
// (update/rollback.h): a new build's first start becomes its trial; a
// start after one that ended before it connected puts the previous build
// back and runs it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/logger.h"
#include "update/trial_watch.h"

namespace halvo::app {

struct PendingUpdate {
  // Whether this start is a new build's trial.
  bool on_trial = false;
  std::filesystem::path exe;
  std::string version;
};

// Reads the marker beside the running executable. A roll-back does not
// return: the previous build replaces this process image, with the
// environment and descriptors unchanged, after one line on standard
// error (the logger does not exist yet). When the roll-back or its exec
// fails, that is written too and this build starts as usual.
// Call it first, before any descriptor is taken or thread started.
PendingUpdate SettlePendingUpdate();

// The watch over a trial: restart(exe) runs the previous build once it is
// back in place, if no session is established within the trial period.
// Null when this start is no trial.
std::unique_ptr<update::TrialWatch> WatchTrial(const PendingUpdate& pending, std::shared_ptr<logger::Logger> log,
                                               std::function<void(const std::filesystem::path&)> restart);

}  // namespace halvo::app
