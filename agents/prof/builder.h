// Builds one profile in the published profile.proto format and writes it gzip-compressed. Stacks
// come in as return addresses; their function names are resolved when the profile is written.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "core/errors/error.h"

namespace om::prof {

struct ValueType {
  std::string type;
  std::string unit;
};

// A text label (str) or, when `str` is empty, a numeric one (num with its unit).
struct Label {
  std::string key;
  std::string str;
  int64_t num = 0;
  std::string num_unit;
};

class ProfileBuilder {
 public:
  ProfileBuilder(std::vector<ValueType> sample_types, ValueType period_type, int64_t period);

  void SetTime(std::chrono::system_clock::time_point start) { start_ = start; }
  void SetDuration(std::chrono::nanoseconds d) { duration_ = d; }
  // The sample type a reader shows first; the last one when never set.
  void SetDefaultSampleType(std::string type) { default_type_ = std::move(type); }

  // One sample: its stack (return addresses, innermost first; see stack.h) and one value per
  // sample type.
  void AddSample(std::span<const uintptr_t> stack, std::vector<int64_t> values,
                 std::vector<Label> labels = {});
  // A sample whose only frame is a name, for what has no stack of its own.
  void AddNamedSample(const std::string& frame, std::vector<int64_t> values,
                      std::vector<Label> labels = {});

  // The serialised Profile message, names resolved now.
  std::string Serialize() const;
  // Serialize, gzip-compressed, into `out` (replacing what it held).
  Error Write(std::string* out) const;

 private:
  struct Sample {
    std::vector<uintptr_t> stack;
    std::string named_frame;  // when not empty, the sample's only frame
    std::vector<int64_t> values;
    std::vector<Label> labels;
  };
  std::vector<ValueType> sample_types_;
  ValueType period_type_;
  int64_t period_;
  std::string default_type_;
  std::chrono::system_clock::time_point start_ = std::chrono::system_clock::now();
  std::chrono::nanoseconds duration_{0};
  std::vector<Sample> samples_;
};

}  // namespace om::prof
