// Rounds of a measurement beside its reference. A single window on a shared
// machine swings with whatever else runs (the Engine, the kernel's flush
// workers, where the scheduler puts each thread); the benchmarks measure
// each side in several rounds, taken in turn, and compare medians.
#pragma once

#include <algorithm>
#include <vector>

namespace halvo::bench {

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs measure and reference once in each of `rounds` rounds, in turn:
// measure first in even rounds, reference first in odd ones, so that
// neither always has the warmer or the colder start.
template <class Measure, class Reference>
void InTurn(int rounds, Measure&& measure, Reference&& reference) {
  for (int round = 0; round < rounds; ++round) {
    if (round % 2 == 0) {
      measure(round);
      reference(round);
    } else {
      reference(round);
      measure(round);
    }
  }
}

}  // namespace halvo::bench
