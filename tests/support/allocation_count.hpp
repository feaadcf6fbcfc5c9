#pragma once

#include <cstddef>

namespace velmo::testing {

// How many times operator new has run in this process. Linking allocation_count.cpp replaces the
// global operator new and delete with counting ones; callers compare two readings.
std::size_t allocation_count();

}  // namespace velmo::testing
