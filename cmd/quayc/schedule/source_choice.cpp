#include "cmd/quayc/schedule/source_choice.h"

#include <cstddef>

namespace schedule {

int ChooseSource(const std::vector<SourceLoad>& all, int current, double switchAbove) {
  const auto n = static_cast<int>(all.size());
  const auto at = [&](int i) -> const SourceLoad& { return all[static_cast<std::size_t>(i)]; };
  // A source has room for this worker while its connections, this one
  // among them when it is its source, are within its ceiling.
  const auto open = [&](int i) {
    const SourceLoad& s = at(i);
    if (!s.Usable) return false;
    if (s.Ceiling <= 0) return true;
    return i == current ? s.Workers <= s.Ceiling : s.Workers < s.Ceiling;
  };
  const bool stay = current >= 0 && current < n && open(current);
  // The best known rate, and, among sources whose rate is not known, the one
  // with the fewest connections.
  int best = -1;
  int untried = -1;
  for (int i = 0; i < n; ++i) {
    const SourceLoad& s = at(i);
    if (!open(i)) continue;
    if (s.Rate > 0) {
      if (best < 0 || s.Rate > at(best).Rate) best = i;
    } else if (untried < 0 || s.Workers < at(untried).Workers) {
      untried = i;
    }
  }
  if (!stay) return best >= 0 ? best : untried;
  // A source nobody asks yet is tried once its rate is the only thing
  // unknown, by a worker whose source keeps others.
  if (untried >= 0 && untried != current && at(untried).Workers == 0 && at(current).Workers > 1) {
    return untried;
  }
  const double here = at(current).Rate;
  if (best >= 0 && best != current && here > 0 && at(best).Rate >= switchAbove * here) {
    return best;
  }
  return current;
}

}  // namespace schedule
