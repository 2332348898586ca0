// Figures of one process read from <proc>/<pid>: its processor time, age,
// resident memory and direct children, for the metrics of processes the
// agent supervises. Reads the same procfs root as HostStats (HOST_PROC), so
// a containerised agent sees the host's processes.
//
// Stateless functions; safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "core/error.h"
#include "host/host_facts.h"

namespace halvo::host {

struct ProcessStat {
  // User plus system time, in seconds.
  double cpu_seconds = 0;
  // Seconds since the process started (system uptime less its start time).
  double age_seconds = 0;
  // The kernel's start time of the process, in clock ticks after boot: with
  // the pid, it tells the process apart from a later one with the same pid.
  std::uint64_t start_ticks = 0;
  std::uint64_t rss_bytes = 0;
};

// Reads <proc>/<pid>/stat and <proc>/uptime. Fails when the process does
// not exist (the error carries ENOENT) or the files are malformed, with
// "hoststat: ..." messages.
Result<ProcessStat> ReadProcess(const HostRoots& roots, pid_t pid);

// The number of direct children of pid, summed over its threads'
// <proc>/<pid>/task/<tid>/children lists. Fails when the task directory
// cannot be listed or a list cannot be read.
Result<std::uint64_t> CountChildren(const HostRoots& roots, pid_t pid);

}  // namespace halvo::host
