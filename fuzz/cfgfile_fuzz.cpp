// Configuration files: the fuzz input is the content of the one file named by config-file.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "config/config.h"
#include "core/jsonread/depth.h"
#include "fuzz/config_options.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace om;
  static fuzz::MemFile file("om-fuzz-config");
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  file.Assign(bytes);

  config::Config c;
  fuzz::FuzzOptions opts;
  opts.Register(c, file.path());
  Error err = c.Parse(std::vector<std::string>{});
  if (err.Is(config::ErrExited())) return 0;

  // The agent's own reader: a document nested beyond its limit is no configuration either.
  auto doc = jsonread::ParseOrDiscard(bytes);
  if (doc.is_discarded() || !doc.is_object()) {
    // Only a JSON object is a configuration.
    OM_FUZZ_CHECK(err);
    return 0;
  }
  // Keys that name no option are ignored, never reported.
  OM_FUZZ_CHECK(err.message().find("no such flag") == std::string::npos);
  if (err) return 0;

  const auto current = c.CurrentConfig();
  config::Config fresh;
  fuzz::FuzzOptions fresh_opts;
  fresh_opts.Register(fresh);
  for (const auto& [key, value] : doc.items()) {
    auto it = current.find(key);
    if (it == current.end()) continue;
    // Without a command line or an environment, every option the file names comes from it,
    // except one whose value is refused with a message that happens to hold "no such flag"
    // (a refusal quoting the value), which counts as an unknown key.
    if (it->second.Source == config::kSourceCfgfile) continue;
    const std::string text =
        value.is_string() ? value.get<std::string>()
                          : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    Error refused = fresh.FlagSet->Set(key, text);
    OM_FUZZ_CHECK(refused && refused.message().find("no such flag") != std::string::npos);
  }
  fuzz::CheckTextForms(c);
  return 0;
}
