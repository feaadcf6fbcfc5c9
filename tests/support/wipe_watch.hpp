#pragma once

#include <cstddef>
#include <string_view>

namespace velmo::testing {

// Sees every buffer the program gives back to the heap through operator delete (the test binary
// that links wipe_watch.cpp replaces the global operator new and delete). While armed, each freed
// buffer is searched for `marker` before it is released, so a secret that reached the heap unwiped
// is caught wherever it was freed. Blocks handed out while armed start zeroed, so what a freed
// block holds is what the program wrote into it. Use a marker that nothing but the secret under test contains.
void arm_wipe_watch(std::string_view marker);

// Stops watching; answers how many freed buffers still held the marker.
std::size_t disarm_wipe_watch();

}  // namespace velmo::testing
