// For tests: how many files and sockets this process holds open, to check that a component closed
// what it opened.
#pragma once

namespace om::aggregator::testing {

// Number of open file descriptors (handles, on Windows) of this process; -1 when unknown.
int OpenFdCount();

}  // namespace om::aggregator::testing
