#include <string>
#include <vector>

#include "agents/common/panic.h"
#include "agents/common/stack_frames.h"
#include "core/textfmt/format.h"

namespace om::common {

std::string StackTrace() {
  const std::vector<std::string> frames = TraceFrames();
  std::string out;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (!out.empty()) out += '\n';
    out += fmt::Sprintf("#%d %s", static_cast<int>(i), frames[i]);
  }
  return out;
}

}  // namespace om::common
