#pragma once

// Growth by a quarter for the containers that hold an entry per message (the headers index's
// names and entries, the registers' texts and records): a container that doubles holds up to
// twice what it needs, and three times while it moves into its new room; one that grows by a
// quarter holds at most 1.25 times, and 2.25 times while it moves. The number of moves stays
// logarithmic in the size, so an append still costs a constant on average.

#include <algorithm>
#include <cstddef>

namespace brivel {

// Makes room in `container` (a std::vector: its reserve takes the size asked for) for `extra`
// more elements.
template <typename Container>
void GrowGently(Container& container, size_t extra) {
  const size_t needed = container.size() + extra;
  if (needed <= container.capacity()) return;
  container.reserve(std::max(needed, container.capacity() + container.capacity() / 4 + 16));
}

}  // namespace brivel
