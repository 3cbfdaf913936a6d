// An option set with one option of every kind, as the config harnesses register it, and the check
// that every value a source gave reads back from its own text form.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/flagset.h"
#include "core/textfmt/duration.h"
#include "fuzz/fuzz_util.h"

namespace om::fuzz {

struct FuzzOptions {
  std::string text;
  bool verbose = false;
  int log_level = 4;
  int64_t offset = -1;
  uint64_t host_id = 0;
  fmt::Duration interval = std::chrono::seconds(30);
  std::vector<std::string> tags = {"a", "b"};
  config::Version min_version = "1.0";
  std::string written;  // what the console printed (help, version)

  // Names, defaults and the console; `config_file` becomes the config-file default.
  void Register(config::Config& c, const std::string& config_file = "") {
    c.Name = "om-fuzz";
    c.Version = "1.2.3";
    c.EnvPrefix = "OM";
    c.ConfigFile = config_file;
    c.BuildVersion = "om-fuzz build";
    c.Init();
    c.FlagSet->StringVar(&text, "text", "", "Free text");
    c.FlagSet->BoolVar(&verbose, "verbose", false, "Verbose");
    c.FlagSet->IntVar(&log_level, "log-level", 4, "Level");
    c.FlagSet->Int64Var(&offset, "offset", -1, "Offset");
    c.FlagSet->Uint64Var(&host_id, "host-id", 0, "Host");
    c.FlagSet->DurationVar(&interval, "interval", std::chrono::seconds(30), "Interval");
    c.FlagSet->StringSliceVar(&tags, "tags", {"a", "b"}, "Tags");
    c.FlagSet->VersionVar(&min_version, "min-version", "1.0", "Version");
    c.FlagSet->String("api-token", "", "Token");
    c.FlagSet->Var(std::make_unique<config::Bundle>(std::map<std::string, std::vector<std::string>>{
                       {"fast", {"log-level=1", "verbose"}},
                       {"slow", {"interval=5m", "tags=x,y"}},
                   }),
                   "preset", "Preset");
    c.MarkSensitive({"api-token"});
    c.Hide({"offset"});
    c.SetConsole(config::Console{
        [this](std::string_view t) {
          if (written.size() < 65536) written.append(t);
        },
        [](int) {},
    });
    c.SetEnviron({});
  }
};

// Every option that a source set holds a value whose text form sets an option of the same kind
// to that same text form.
inline void CheckTextForms(const config::Config& c) {
  config::Config fresh;
  FuzzOptions opts;
  opts.Register(fresh);
  for (const auto& [name, cur] : c.CurrentConfig()) {
    if (cur.Source.empty()) continue;
    const config::Flag* f = fresh.FlagSet->Lookup(name);
    OM_FUZZ_CHECK(f != nullptr);
    Error err = fresh.FlagSet->Set(name, cur.Value);
    if (err) std::fprintf(stderr, "option %s: %s\n", name.c_str(), err.message().c_str());
    OM_FUZZ_CHECK(!err);
    OM_FUZZ_CHECK(f->value->String() == cur.Value);
  }
}

}  // namespace om::fuzz
