// What the benchmark programs share: the median of a round's figures.
#pragma once

#include <algorithm>
#include <vector>

namespace varno::bench {

// The middle figure (the upper one of an even count); 0 when there are none.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace varno::bench
