// Names of code addresses, resolved inside the process so that a profile needs no symbol files to
// be read: the function symbols of every loaded object (its full symbol table when the file still
// has one, its dynamic symbols otherwise), demangled.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace om::prof {

// One executable segment of a loaded object.
struct CodeMapping {
  uint64_t start = 0;
  uint64_t limit = 0;   // one past the end
  uint64_t offset = 0;  // file offset of `start`
  std::string file;
};

struct SymbolInfo {
  std::string name;         // demangled; "<object>+0x<offset>" or "0x<address>" when unknown
  std::string system_name;  // as in the symbol table; empty when unknown
  int mapping = -1;         // index into mappings(), -1 when outside every object
};

class Symbolizer {
 public:
  // Takes stock of the objects loaded now.
  Symbolizer();
  ~Symbolizer();
  Symbolizer(const Symbolizer&) = delete;
  Symbolizer& operator=(const Symbolizer&) = delete;

  const std::vector<CodeMapping>& mappings() const { return mappings_; }
  // `pc` is the address of an instruction (a return address minus one).
  SymbolInfo Lookup(uintptr_t pc) const;

 private:
  struct Object;
  std::vector<Object> objects_;
  std::vector<CodeMapping> mappings_;
};

}  // namespace om::prof
