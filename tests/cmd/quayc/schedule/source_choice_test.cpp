/*
 * Runs one table of source loads through ChooseSource and compares the index it returns. A row is
 * a snapshot of the sources plus the source the asking worker is on now, so rows share no state
 * and their order is free. Together they pin down when a worker stays, moves, tries a source with
 * no known rate, or is left with none.
 */
#include "cmd/quayc/schedule/source_choice.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using schedule::ChooseSource;
using schedule::SourceLoad;
constexpr double MiB = 1 << 20;

TEST(ChooseSource, ConnectionsGoWhereAConnectionBringsTheMost) {
  struct Case {
    const char* name;
    // In order: usable or not, connections, rate (0 while not known) and, in some rows, a ceiling
    // on connections. The count includes the asking worker's own connection: the last worker of a
    // source asks with a count of 1.
    std::vector<SourceLoad> sources;
    // Index into sources, or -1 for a worker that has none yet.
    int current;
    // Also an index; -1 when no source can take the worker.
    int want;
  };
  // Both have two connections, so only the rate, five times higher for fast, decides between them.
  const SourceLoad slow{true, 2, 4 * MiB};
  const SourceLoad fast{true, 2, 20 * MiB};
  const Case cases[] = {
      {"one source", {{true, 4, 4 * MiB}}, 0, 0},
      {"a far faster source takes the slow one's worker", {slow, fast}, 0, 1},
      {"the fast one's worker stays", {slow, fast}, 1, 1},
      // A switch costs a new connection: not for a little more.
      {"a little faster is no reason to move", {{true, 2, 10 * MiB}, {true, 2, 12 * MiB}}, 0, 0},
      {"a source not known yet is tried by a worker of one that has others",
       {{true, 4, 4 * MiB}, {true, 0, 0}}, 0, 1},
      {"once tried, it is not tried by a second worker before its rate shows",
       {{true, 3, 4 * MiB}, {true, 1, 0}}, 0, 0},
      {"the last worker of a source does not leave it to try another",
       {{true, 1, 4 * MiB}, {true, 0, 0}}, 0, 0},
      {"a dropped source's worker goes to the best usable one",
       {{false, 2, 20 * MiB}, slow, fast}, 0, 2},
      {"a worker with no source yet takes the best", {slow, fast}, -1, 1},
      {"with no rate known, the source with the fewest connections",
       {{true, 3, 0}, {true, 1, 0}}, -1, 1},
      {"nothing usable", {{false, 1, 0}, {false, 0, 5}}, 0, -1},
      // A source that refused a connection takes no more than its ceiling.
      {"a faster source at its ceiling takes no other worker",
       {slow, {true, 2, 20 * MiB, 2}}, 0, 0},
      {"a new worker skips the best source at its ceiling", {slow, {true, 2, 20 * MiB, 2}}, -1, 0},
      {"an untried source at its ceiling is not tried",
       {{true, 4, 4 * MiB}, {true, 1, 0, 1}}, 0, 0},
      {"a source with room below its ceiling takes one", {slow, {true, 2, 20 * MiB, 3}}, 0, 1},
      {"one at its ceiling keeps its worker", {{true, 2, 20 * MiB, 2}, slow}, 0, 0},
      {"the refused worker of one above its ceiling goes to another with room",
       {{true, 3, 20 * MiB, 2}, slow}, 0, 1},
      {"and ends when no other has room",
       {{true, 3, 20 * MiB, 2}, {true, 2, 4 * MiB, 2}, {false, 0, 0}}, 0, -1},
      {"a worker with no source, every one at its ceiling",
       {{true, 2, 20 * MiB, 2}, {true, 1, 0, 1}}, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChooseSource(c.sources, c.current), c.want);
  }
}

}  // namespace
