// The environment: the fuzz input cut at NUL bytes is the list of "NAME=value" entries. Normalize
// is checked against the rule it implements, then Parse reads the same entries.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "config/config.h"
#include "fuzz/config_options.h"
#include "fuzz/fuzz_util.h"

namespace {

// The rule: entries "OM_<NAME>=value", NAME with "_" as "-" and lower-cased; the last one wins.
std::map<std::string, std::string> Expected(const std::vector<std::string>& entries) {
  std::map<std::string, std::string> out;
  for (const std::string& e : entries) {
    if (e.rfind("OM_", 0) != 0) continue;
    std::size_t eq = e.find('=', 3);
    if (eq == std::string::npos) continue;
    std::string name;
    for (char ch : e.substr(3, eq - 3)) {
      if (ch == '_') ch = '-';
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      name += ch;
    }
    out[name] = e.substr(eq + 1);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace om;
  std::vector<std::string> entries =
      fuzz::SplitNul(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const std::string& e : entries) {
    if (fuzz::Risky(e)) return -1;
  }
  config::Config c;
  fuzz::FuzzOptions opts;
  opts.Register(c);
  const auto normalized = c.Normalize(entries);
  OM_FUZZ_CHECK(normalized == Expected(entries));

  c.SetEnviron(entries);
  Error err = c.Parse(std::vector<std::string>{});
  if (err.Is(config::ErrExited())) return 0;
  if (err) return 0;  // a config-file or parameter-store-prefix from the environment can fail
  for (const auto& [name, cur] : c.CurrentConfig()) {
    if (cur.Source != config::kSourceEnviron) continue;
    // A value the environment gave comes from an entry of that name, or from a preset it chose.
    auto it = normalized.find(name);
    OM_FUZZ_CHECK(it != normalized.end() || normalized.count("preset"));
  }
  fuzz::CheckTextForms(c);
  return 0;
}
