// Small helpers shared by the harnesses: splitting the input, an in-memory file with a path that
// the code under test can open, and the check that stops a run when a property fails.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace om::fuzz {

// Stops the run with a message when a property does not hold; libFuzzer keeps the input.
#define OM_FUZZ_CHECK(cond)                                                                \
  do {                                                                                     \
    if (!(cond)) {                                                                         \
      std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n", __FILE__, __LINE__, #cond); \
      __builtin_trap();                                                                    \
    }                                                                                      \
  } while (0)

// The input cut at every NUL byte; an empty input gives no pieces.
inline std::vector<std::string> SplitNul(std::string_view data) {
  std::vector<std::string> out;
  if (data.empty()) return out;
  std::size_t start = 0;
  while (true) {
    std::size_t nul = data.find('\0', start);
    if (nul == std::string_view::npos) {
      out.emplace_back(data.substr(start));
      return out;
    }
    out.emplace_back(data.substr(start, nul - start));
    start = nul + 1;
  }
}

// Paths a fuzzed option value must not lead the code to open: devices that never end or block,
// and the process's own descriptors.
inline bool Risky(std::string_view text) {
  for (std::string_view bad : {"/dev", "/proc", "/sys", "fd/", "/run"}) {
    if (text.find(bad) != std::string_view::npos) return true;
  }
  return false;
}

// A file that lives in memory, reachable through /proc/self/fd/N, rewritten for each input.
class MemFile {
 public:
  explicit MemFile(const char* name) {
    fd_ = ::memfd_create(name, 0);
    if (fd_ < 0) std::abort();
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~MemFile() { ::close(fd_); }
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;

  void Assign(std::string_view bytes) {
    if (::ftruncate(fd_, 0) != 0) std::abort();
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
  }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace om::fuzz
