#include <cstdint>

#include "agents/om-docdb-control/options.h"

namespace om::docdbcontrol {

int ChooseProcessor(const std::vector<int>& allowed, uint64_t host_id) {
  if (allowed.empty()) return -1;
  // The finaliser of splitmix64: IDs that share a stride (all even, all multiples of the
  // processor count) still land on different processors.
  uint64_t z = host_id + 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  return allowed[z % allowed.size()];
}

Error RestrictToOneProcessor(uint64_t host_id) {
  auto allowed = AllowedProcessors();
  if (allowed.err) return allowed.err;
  const int cpu = ChooseProcessor(allowed.value, host_id);
  if (cpu < 0) return Error::New("no processor allowed to the process");
  return RunOnlyOnProcessor(cpu);
}

}  // namespace om::docdbcontrol
