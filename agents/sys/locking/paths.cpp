/*
 * Rewrites slash-separated paths purely as text, without looking at the file system.
 * ReplacePathPart cuts the path around the placeholder and hands the pieces to JoinPath, which
 * skips empty ones and passes the rest through CleanPath. ReplacePathPartSlice repeats this for
 * each list entry.
 */
#include "agents/sys/locking/paths.h"

namespace om::locking {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // With <=, a trailing "/" yields one last empty element, which is skipped; start then passes
  // size() and the loop ends.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view elem = path.substr(start, end - start);
    start = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." with nothing left to remove stays in a relative path: in "a/../.." the first
      // removes "a", the second is kept.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string result = rooted ? "/" : "";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i) result += '/';
    result += out[i];
  }
  return result.empty() ? "." : result;
}

std::string JoinPath(const std::vector<std::string_view>& elements) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  return any ? CleanPath(joined) : std::string();
}

std::string ReplacePathPart(const std::string& path, std::string_view placeholder,
                            std::string_view replacement) {
  if (placeholder.empty()) return path;
  const std::size_t at = path.find(placeholder);
  if (at == std::string::npos) return path;
  // Slicing a view copies no text; it points into `path`, which outlives the JoinPath call.
  const std::string_view p = path;
  return JoinPath({p.substr(0, at), replacement, p.substr(at + placeholder.size())});
}

std::vector<std::string> ReplacePathPartSlice(const std::vector<std::string>& paths,
                                              std::string_view placeholder,
                                              std::string_view replacement) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const std::string& p : paths) out.push_back(ReplacePathPart(p, placeholder, replacement));
  return out;
}

}  // namespace om::locking
