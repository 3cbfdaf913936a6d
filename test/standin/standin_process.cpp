#include "test/standin/standin_process.h"

#include "core/textfmt/format.h"
#include "xnet/http.h"
#include "xnet/testing/process.h"
#include "xnet/transport.h"

namespace om::standin {

std::string ScriptPath() { return OM_STANDIN_DIR "/standin.py"; }
std::string ExampleSeed() { return OM_STANDIN_DIR "/seed-example.json"; }

Process::Process(std::unique_ptr<xnet::testing::Process> child, int port)
    : child_(std::move(child)), port_(port) {}

// The child, if any, is stopped and reaped with its owner.
Process::~Process() = default;

std::string Process::BaseURL() const { return fmt::Sprintf("http://127.0.0.1:%d/api", port_); }

Result<nlohmann::json> Process::Control(const std::string& method, const std::string& path,
                                        const nlohmann::json& body) const {
  xnet::Request req;
  req.method = method;
  req.url = fmt::Sprintf("http://127.0.0.1:%d/_control%s", port_, path);
  // A null body, the default, sends neither payload nor Content-Type; an empty object still goes
  // out as "{}".
  if (!body.is_null()) {
    req.body = body.dump();
    req.headers.Set("Content-Type", "application/json");
  }
  auto r = xnet::Do(req, std::chrono::seconds(30));
  if (r.err) return {nullptr, r.err};
  if (r.value.status_code > 299) {
    return {nullptr,
            fmt::Errorf("control %s %s: %s %s", method, path, r.value.status, r.value.body)};
  }
  // An empty reply is success with a null value, so callers must test err, not the value.
  if (r.value.body.empty()) return {nullptr, {}};
  // With exceptions off (the false), bad JSON comes back as a discarded value.
  auto parsed = nlohmann::json::parse(r.value.body, nullptr, false);
  if (parsed.is_discarded()) return {nullptr, fmt::Errorf("control %s %s: not JSON", method, path)};
  return {std::move(parsed), {}};
}

}  // namespace om::standin
