// The service's JSON records: every from_json on the parsed input. A value that reads is written
// with to_json, read again and written again: both writings must be the same text.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "api-client/records.h"
#include "core/jsonwrite/write.h"
#include "fuzz/fuzz_util.h"

namespace {

using namespace om;

template <class T>
void RoundTrip(const nlohmann::json& j) {
  T v;
  try {
    from_json(j, v);
  } catch (const api::DecodeError& e) {
    OM_FUZZ_CHECK(e.what()[0] != '\0');
    return;
  }
  nlohmann::ordered_json out;
  to_json(out, v);
  // As the client writes a body; a number too large for a double reads as an infinity, which
  // is refused.
  auto written = jsonwrite::Write(out);
  if (written.err) return;
  const std::string first = written.value;
  auto again = nlohmann::json::parse(first, nullptr, false);
  OM_FUZZ_CHECK(!again.is_discarded());
  T w;
  from_json(again, w);  // what we wrote always reads
  nlohmann::ordered_json out2;
  to_json(out2, w);
  const std::string second = jsonwrite::Write(out2).value;
  if (second != first)
    std::fprintf(stderr, "first:  %s\nsecond: %s\n", first.c_str(), second.c_str());
  OM_FUZZ_CHECK(second == first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto j = nlohmann::json::parse(data, data + size, nullptr, false);
  if (j.is_discarded()) return 0;
  RoundTrip<api::Host>(j);
  RoundTrip<api::Agent>(j);
  RoundTrip<api::HostAgents>(j);
  RoundTrip<api::HostAgentsRequest>(j);
  RoundTrip<api::Result>(j);
  RoundTrip<api::HostAgentsResponse>(j);
  RoundTrip<api::HostList>(j);
  RoundTrip<api::Event>(j);
  RoundTrip<api::Tag>(j);
  RoundTrip<api::TagsPayload>(j);
  RoundTrip<api::ConfigElem>(j);
  RoundTrip<api::ConfigData>(j);
  RoundTrip<api::AgentTaskStatus>(j);
  RoundTrip<api::AgentStatus>(j);
  api::StringMap m;
  try {
    api::ReadStringMap(j, m);
  } catch (const api::DecodeError&) {
  }
  return 0;
}
