// Which source of the file a range worker asks next, when the file has more
// than one (-mirror): a pure rule with a table of tests.
#pragma once

#include <vector>

namespace schedule {

// What the run knows of one source when a worker chooses.
struct SourceLoad {
  bool Usable = false;
  // Connections that ask it now, the choosing worker included when it is
  // its source.
  int Workers = 0;
  // Bytes per second one of its connections brings; 0 while not known.
  double Rate = 0;
  // The most connections it takes, since it refused one more; 0: no bound.
  int Ceiling = 0;
};

// The source for the next request of a worker whose connection asks source
// current (-1: none yet, or a source that was dropped): each connection
// goes where a connection brings the most, so a slow source keeps few or
// none, and a worker stays where it is unless another source's connections
// bring at least switchAbove times as much, since a switch costs a new
// connection's handshakes. A usable source no connection has tried yet is
// tried by a worker of a source that has others. A source at its ceiling
// takes no other worker, and a worker of one above it (it was just
// refused) leaves it. -1 when no usable source has room.
int ChooseSource(const std::vector<SourceLoad>& sources, int current, double switchAbove = 1.5);

}  // namespace schedule
