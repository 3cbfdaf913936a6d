// What a test does with a child, the same on every platform over the twins' Start, ReadLine and
// Wait.
#include "xnet/testing/process.h"

#include "core/textfmt/format.h"

namespace om::xnet::testing {

Process::Process(const std::vector<std::string>& argv, const std::string& output_file) {
  ProcessOptions opts;
  opts.output_file = output_file;
  (void)Start(argv, opts);  // running() tells the owner
}

Process::~Process() { Stop(); }

bool Run(const std::vector<std::string>& argv) { return Process(argv).Wait() == 0; }

Result<std::string> RunCapture(const std::vector<std::string>& argv,
                               std::chrono::milliseconds limit) {
  Process child;
  if (Error err = child.Start(argv)) return {{}, err};
  std::string out;
  while (true) {
    auto line = child.ReadLine(limit);
    if (line.err) break;
    out += line.value + "\n";
  }
  const int status = child.Wait();
  if (status != 0) return {out, fmt::Errorf("%s exited with status %d", argv.back(), status)};
  return {out, {}};
}

}  // namespace om::xnet::testing
