// The median of a benchmark's rounds. A single window on a shared machine
// swings with whatever else runs (the Engine, the kernel's flush workers,
// where the scheduler puts each thread); the benchmarks measure each side in
// several rounds, taken in turn with its reference, and compare medians.
#pragma once

#include <algorithm>
#include <vector>

namespace halvo::bench {

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace halvo::bench
