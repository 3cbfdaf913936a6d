#include "agents/prof/builder.h"

#include <unordered_map>
#include <utility>

#include "agents/prof/proto.h"
#include "agents/prof/symbols.h"
#include "xnet/gzip.h"

namespace om::prof {
namespace {

// Field numbers of profile.proto.
namespace profile_field {
constexpr int kSampleType = 1, kSample = 2, kMapping = 3, kLocation = 4, kFunction = 5,
              kStringTable = 6, kTimeNanos = 9, kDurationNanos = 10, kPeriodType = 11, kPeriod = 12,
              kDefaultSampleType = 14;
}
namespace value_type_field {
constexpr int kType = 1, kUnit = 2;
}
namespace sample_field {
constexpr int kLocationId = 1, kValue = 2, kLabel = 3;
}
namespace label_field {
constexpr int kKey = 1, kStr = 2, kNum = 3, kNumUnit = 4;
}
namespace mapping_field {
constexpr int kId = 1, kMemoryStart = 2, kMemoryLimit = 3, kFileOffset = 4, kFilename = 5,
              kHasFunctions = 7;
}
namespace location_field {
constexpr int kId = 1, kMappingId = 2, kAddress = 3, kLine = 4;
}
namespace line_field {
constexpr int kFunctionId = 1;
}
namespace function_field {
constexpr int kId = 1, kName = 2, kSystemName = 3;
}

// The string table: "" first, each text once.
class Strings {
 public:
  Strings() { Index(""); }
  int64_t Index(const std::string& s) {
    auto [it, added] = index_.try_emplace(s, static_cast<int64_t>(list_.size()));
    if (added) list_.push_back(s);
    return it->second;
  }
  const std::vector<std::string>& list() const { return list_; }

 private:
  std::unordered_map<std::string, int64_t> index_;
  std::vector<std::string> list_;
};

}  // namespace

ProfileBuilder::ProfileBuilder(std::vector<ValueType> sample_types, ValueType period_type,
                               int64_t period)
    : sample_types_(std::move(sample_types)),
      period_type_(std::move(period_type)),
      period_(period) {}

void ProfileBuilder::AddSample(std::span<const uintptr_t> stack, std::vector<int64_t> values,
                               std::vector<Label> labels) {
  samples_.push_back({{stack.begin(), stack.end()}, {}, std::move(values), std::move(labels)});
}

void ProfileBuilder::AddNamedSample(const std::string& frame, std::vector<int64_t> values,
                                    std::vector<Label> labels) {
  samples_.push_back({{}, frame, std::move(values), std::move(labels)});
}

std::string ProfileBuilder::Serialize() const {
  Strings strings;
  ProtoWriter out;
  auto value_type = [&](int field, const ValueType& vt) {
    const int64_t type = strings.Index(vt.type), unit = strings.Index(vt.unit);
    out.Message(field, [&](ProtoWriter& m) {
      m.Int64(value_type_field::kType, type);
      m.Int64(value_type_field::kUnit, unit);
    });
  };
  for (const ValueType& vt : sample_types_) value_type(profile_field::kSampleType, vt);

  // Functions and locations, numbered from 1 in order of first use.
  struct FunctionKey {
    std::string name, system_name;
    bool operator<(const FunctionKey& o) const {
      return name != o.name ? name < o.name : system_name < o.system_name;
    }
  };
  std::map<FunctionKey, uint64_t> function_ids;
  std::vector<const FunctionKey*> functions;
  auto function_id = [&](std::string name, std::string system_name) {
    auto [it, added] = function_ids.try_emplace({std::move(name), std::move(system_name)},
                                                function_ids.size() + 1);
    if (added) functions.push_back(&it->first);
    return it->second;
  };
  struct Location {
    uint64_t address = 0;
    int mapping = -1;
    uint64_t function = 0;
  };
  std::vector<Location> locations;
  std::unordered_map<uintptr_t, uint64_t> address_ids;
  std::unordered_map<std::string, uint64_t> named_ids;

  Symbolizer symbolizer;
  for (const Sample& s : samples_) {
    std::vector<uint64_t> ids;
    if (!s.named_frame.empty()) {
      auto [it, added] = named_ids.try_emplace(s.named_frame, locations.size() + 1);
      if (added) locations.push_back({0, -1, function_id(s.named_frame, "")});
      ids.push_back(it->second);
    }
    for (uintptr_t ret : s.stack) {
      auto [it, added] = address_ids.try_emplace(ret, locations.size() + 1);
      if (added) {
        const uintptr_t pc = ret - 1;  // inside the calling (or interrupted) instruction
        SymbolInfo sym = symbolizer.Lookup(pc);
        locations.push_back({pc, sym.mapping, function_id(sym.name, sym.system_name)});
      }
      ids.push_back(it->second);
    }
    out.Message(profile_field::kSample, [&](ProtoWriter& m) {
      m.PackedUint64(sample_field::kLocationId, ids);
      m.PackedInt64(sample_field::kValue, s.values);
      for (const Label& l : s.labels) {
        const int64_t key = strings.Index(l.key);
        const int64_t str = l.str.empty() ? 0 : strings.Index(l.str);
        const int64_t unit = l.num_unit.empty() ? 0 : strings.Index(l.num_unit);
        m.Message(sample_field::kLabel, [&](ProtoWriter& lm) {
          lm.Int64(label_field::kKey, key);
          if (str) lm.Int64(label_field::kStr, str);
          if (!str && l.num) lm.Int64(label_field::kNum, l.num);
          if (unit) lm.Int64(label_field::kNumUnit, unit);
        });
      }
    });
  }

  const auto& mappings = symbolizer.mappings();
  for (size_t i = 0; i < mappings.size(); ++i) {
    const CodeMapping& cm = mappings[i];
    const int64_t file = strings.Index(cm.file);
    out.Message(profile_field::kMapping, [&](ProtoWriter& m) {
      m.Uint64(mapping_field::kId, i + 1);
      m.Uint64(mapping_field::kMemoryStart, cm.start);
      m.Uint64(mapping_field::kMemoryLimit, cm.limit);
      m.Uint64(mapping_field::kFileOffset, cm.offset);
      m.Int64(mapping_field::kFilename, file);
      // Names are resolved here: readers need not look for the binaries.
      m.Bool(mapping_field::kHasFunctions, true);
    });
  }
  for (size_t i = 0; i < locations.size(); ++i) {
    const Location& loc = locations[i];
    out.Message(profile_field::kLocation, [&](ProtoWriter& m) {
      m.Uint64(location_field::kId, i + 1);
      if (loc.mapping >= 0) m.Uint64(location_field::kMappingId, loc.mapping + 1);
      if (loc.address) m.Uint64(location_field::kAddress, loc.address);
      m.Message(location_field::kLine,
                [&](ProtoWriter& line) { line.Uint64(line_field::kFunctionId, loc.function); });
    });
  }
  for (size_t i = 0; i < functions.size(); ++i) {
    const int64_t name = strings.Index(functions[i]->name);
    const int64_t system_name = strings.Index(
        functions[i]->system_name.empty() ? functions[i]->name : functions[i]->system_name);
    out.Message(profile_field::kFunction, [&](ProtoWriter& m) {
      m.Uint64(function_field::kId, i + 1);
      m.Int64(function_field::kName, name);
      m.Int64(function_field::kSystemName, system_name);
    });
  }

  value_type(profile_field::kPeriodType, period_type_);
  const int64_t default_type = default_type_.empty() ? 0 : strings.Index(default_type_);
  for (const std::string& s : strings.list()) out.Bytes(profile_field::kStringTable, s);
  out.Int64(
      profile_field::kTimeNanos,
      std::chrono::duration_cast<std::chrono::nanoseconds>(start_.time_since_epoch()).count());
  if (duration_.count() > 0) out.Int64(profile_field::kDurationNanos, duration_.count());
  out.Int64(profile_field::kPeriod, period_);
  if (default_type) out.Int64(profile_field::kDefaultSampleType, default_type);
  return out.Take();
}

Error ProfileBuilder::Write(std::string* out) const {
  auto packed = xnet::Gzip(Serialize());
  if (packed.err) {
    out->clear();
    return packed.err.Wrap("prof: ");
  }
  *out = std::move(packed.value);
  return {};
}

}  // namespace om::prof
