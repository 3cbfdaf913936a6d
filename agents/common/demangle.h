// Readable names of C++ symbols and types, from the C++ ABI's demangler (GCC's and Clang's on
// every platform the agent is built for).
#pragma once

#include <string>

namespace om::common {

// The demangled form of a mangled name ("_ZN2om6common10StackTraceB5cxx11Ev" gives
// "om::common::StackTrace[abi:cxx11]()", "i" gives "int"); the name itself when it does not
// demangle.
std::string Demangle(const char* name);

}  // namespace om::common
