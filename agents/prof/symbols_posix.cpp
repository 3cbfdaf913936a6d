// Loaded objects from dl_iterate_phdr; symbol tables read from the objects' ELF files, once per
// file for the life of the process.
#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "agents/prof/symbols.h"
#include "core/sync/mutex.h"
#include "core/textfmt/format.h"

namespace om::prof {
namespace {

// The function symbols of one ELF file, sorted by address (relative to the load bias).
struct SymbolTable {
  struct Entry {
    uint64_t start;
    uint64_t size;
    std::string name;
  };
  std::vector<Entry> entries;

  const Entry* Find(uint64_t vaddr) const {
    auto it = std::upper_bound(entries.begin(), entries.end(), vaddr,
                               [](uint64_t a, const Entry& e) { return a < e.start; });
    if (it == entries.begin()) return nullptr;
    --it;
    return vaddr < it->start + std::max<uint64_t>(it->size, 1) ? &*it : nullptr;
  }
};

// A read-only view of a whole file, unmapped when it goes.
class MappedFile {
 public:
  explicit MappedFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) {
        data_ = static_cast<const unsigned char*>(p);
        size_ = static_cast<size_t>(st.st_size);
      }
    }
    ::close(fd);
  }
  ~MappedFile() {
    if (data_) ::munmap(const_cast<unsigned char*>(data_), size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // The bytes at [offset, offset+len), or null when they are not all in the file.
  const unsigned char* At(uint64_t offset, uint64_t len) const {
    if (!data_ || offset > size_ || len > size_ - offset) return nullptr;
    return data_ + offset;
  }

 private:
  const unsigned char* data_ = nullptr;
  size_t size_ = 0;
};

// Reads the function symbols of section `kind` (SHT_SYMTAB or SHT_DYNSYM); false when the file
// has no such section or it cannot be read.
bool ReadSymbols(const MappedFile& f, const ElfW(Ehdr) & eh, uint32_t kind, SymbolTable* table) {
  const ElfW(Shdr)* sections = reinterpret_cast<const ElfW(Shdr)*>(
      f.At(eh.e_shoff, static_cast<uint64_t>(eh.e_shnum) * sizeof(ElfW(Shdr))));
  if (!sections || eh.e_shentsize != sizeof(ElfW(Shdr))) return false;
  for (unsigned i = 0; i < eh.e_shnum; ++i) {
    const ElfW(Shdr)& sh = sections[i];
    if (sh.sh_type != kind || sh.sh_entsize != sizeof(ElfW(Sym)) || sh.sh_link >= eh.e_shnum) {
      continue;
    }
    const ElfW(Shdr)& strings = sections[sh.sh_link];
    const auto* syms = reinterpret_cast<const ElfW(Sym)*>(f.At(sh.sh_offset, sh.sh_size));
    const auto* names = reinterpret_cast<const char*>(f.At(strings.sh_offset, strings.sh_size));
    if (!syms || !names) return false;
    const size_t count = sh.sh_size / sizeof(ElfW(Sym));
    for (size_t k = 0; k < count; ++k) {
      const ElfW(Sym)& s = syms[k];
      const unsigned type = ELF64_ST_TYPE(s.st_info);
      if ((type != STT_FUNC && type != STT_GNU_IFUNC) || s.st_shndx == SHN_UNDEF ||
          s.st_value == 0 || s.st_name >= strings.sh_size) {
        continue;
      }
      const char* name = names + s.st_name;
      const size_t len = strnlen(name, strings.sh_size - s.st_name);
      table->entries.push_back({s.st_value, s.st_size, std::string(name, len)});
    }
    std::sort(table->entries.begin(), table->entries.end(),
              [](const SymbolTable::Entry& a, const SymbolTable::Entry& b) {
                return a.start != b.start ? a.start < b.start : a.size > b.size;
              });
    // Aliases share an address; the first (the largest) stands for them all.
    table->entries.erase(std::unique(table->entries.begin(), table->entries.end(),
                                     [](const SymbolTable::Entry& a, const SymbolTable::Entry& b) {
                                       return a.start == b.start;
                                     }),
                         table->entries.end());
    return !table->entries.empty();
  }
  return false;
}

std::shared_ptr<const SymbolTable> LoadSymbols(const std::string& path) {
  auto table = std::make_shared<SymbolTable>();
  MappedFile f(path);
  const auto* eh = reinterpret_cast<const ElfW(Ehdr)*>(f.At(0, sizeof(ElfW(Ehdr))));
  if (!eh || std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 ||
      eh->e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32)) {
    return table;
  }
  if (!ReadSymbols(f, *eh, SHT_SYMTAB, table.get())) {
    table->entries.clear();
    ReadSymbols(f, *eh, SHT_DYNSYM, table.get());
  }
  return table;
}

// Symbol tables by file path, kept for the life of the process (objects are not reloaded under
// the same name while it runs).
std::shared_ptr<const SymbolTable> SymbolsOf(const std::string& path) {
  static Mutex mu;
  static auto* cache PT_GUARDED_BY(mu) =
      new std::map<std::string, std::shared_ptr<const SymbolTable>>();
  MutexLock lock(&mu);
  auto& slot = (*cache)[path];
  if (!slot) slot = LoadSymbols(path);
  return slot;
}

std::string ExecutablePath() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string Demangle(const std::string& name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(
      abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : name;
}

std::string BaseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

struct Symbolizer::Object {
  std::string path;
  uint64_t bias = 0;
  uint64_t low = 0, high = 0;  // extent of its loaded segments
  std::shared_ptr<const SymbolTable> symbols;
};

Symbolizer::Symbolizer() {
  struct Collect {
    std::vector<Object>* objects;
    std::vector<CodeMapping>* mappings;
    std::string exe;
  } collect{&objects_, &mappings_, ExecutablePath()};
  ::dl_iterate_phdr(
      [](struct dl_phdr_info* info, size_t, void* data) -> int {
        auto* c = static_cast<Collect*>(data);
        Object obj;
        obj.path = info->dlpi_name && info->dlpi_name[0] ? info->dlpi_name : c->exe;
        obj.bias = info->dlpi_addr;
        obj.low = UINT64_MAX;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD) continue;
          const uint64_t start = obj.bias + ph.p_vaddr;
          obj.low = std::min<uint64_t>(obj.low, start);
          obj.high = std::max<uint64_t>(obj.high, start + ph.p_memsz);
          if (ph.p_flags & PF_X) {
            c->mappings->push_back({start, start + ph.p_memsz, ph.p_offset, obj.path});
          }
        }
        if (obj.low < obj.high) c->objects->push_back(std::move(obj));
        return 0;
      },
      &collect);
}

Symbolizer::~Symbolizer() = default;

SymbolInfo Symbolizer::Lookup(uintptr_t pc) const {
  SymbolInfo info;
  for (size_t i = 0; i < mappings_.size(); ++i) {
    if (pc >= mappings_[i].start && pc < mappings_[i].limit) {
      info.mapping = static_cast<int>(i);
      break;
    }
  }
  for (const Object& obj : objects_) {
    if (pc < obj.low || pc >= obj.high) continue;
    // Objects without a file of their own (the kernel's vDSO) have no table to read.
    if (obj.path.find('/') != std::string::npos) {
      auto symbols = SymbolsOf(obj.path);
      if (const SymbolTable::Entry* e = symbols->Find(pc - obj.bias)) {
        info.system_name = e->name;
        info.name = Demangle(e->name);
        return info;
      }
    }
    info.name = fmt::Sprintf("%s+0x%x", BaseName(obj.path), pc - obj.bias);
    return info;
  }
  info.name = fmt::Sprintf("0x%x", pc);
  return info;
}

}  // namespace om::prof
