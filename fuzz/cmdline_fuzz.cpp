// The command line: the fuzz input cut at NUL bytes is the argument list handed to Parse.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "config/config.h"
#include "fuzz/config_options.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace om;
  std::vector<std::string> args =
      fuzz::SplitNul(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const std::string& a : args) {
    if (fuzz::Risky(a)) return -1;
  }
  config::Config c;
  fuzz::FuzzOptions opts;
  opts.Register(c);
  Error err = c.Parse(args);
  if (err.Is(config::ErrExited())) return 0;  // version, help: printed, nothing more ran
  if (err) {
    OM_FUZZ_CHECK(!err.message().empty());
    return 0;
  }
  for (const auto& [name, cur] : c.CurrentConfig()) {
    // Nothing but the argument list is there to give a value.
    OM_FUZZ_CHECK(cur.Source.empty() || cur.Source == config::kSourceArgs);
  }
  fuzz::CheckTextForms(c);
  return 0;
}
