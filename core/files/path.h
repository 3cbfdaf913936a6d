// Paths the agent holds as UTF-8 text, to and from std::filesystem. A path built from a narrow
// string reads it in the system's narrow encoding, which on Windows is the ANSI code page, not
// UTF-8; through char8_t it is UTF-8 on every platform.
#pragma once

#include <filesystem>
#include <string>

namespace om::files {

inline std::filesystem::path PathFromUtf8(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string Utf8Of(const std::filesystem::path& p) {
  const std::u8string u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

}  // namespace om::files
