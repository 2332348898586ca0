// Whoever watches a named terminal session: the session hands each piece of
// output to the one attached viewer and tells it when the session has ended.
//
// The session calls the viewer outside its lock and from a task of its own
// (a send may wait for a slow connection), while the viewer's owner may be
// going away at that moment: an
// implementation must stay safe to call after its owner is done with it
// (failing Send from then on) and must be safe for use from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "core/error.h"

namespace halvo::terminal {

class Viewer {
 public:
  virtual ~Viewer() = default;

  // One piece of output (or the replay of the kept output). A failure tells
  // the session to stop sending to this viewer; it is not retried.
  virtual Result<void> Send(std::string_view output) = 0;

  // The session has ended: why is the error its output failed with, or
  // nullopt when the terminal's output came to its end (the shell exited).
  // Called at most once; a Send already under way may still finish after it.
  virtual void End(const std::optional<Error>& why) = 0;
};

}  // namespace halvo::terminal
