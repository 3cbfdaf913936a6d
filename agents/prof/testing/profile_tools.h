// For tests of the profiles: reading them back with zlib, protoc and go tool pprof (run as
// subprocesses).
#pragma once

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/errors/error.h"

namespace om::prof::testing {

// The uncompressed bytes of exactly one gzip member; an error when the input is not one complete
// member or has bytes after it.
inline Result<std::string> GunzipOne(const std::string& gz) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return {{}, Error::New("inflateInit2")};
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  int rc = Z_OK;
  char chunk[16384];
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - z.avail_out);
  }
  const uInt left = z.avail_in;
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return {{}, Error::New("not a complete gzip member")};
  if (left != 0) return {{}, Error::New("bytes after the gzip member")};
  return {std::move(out), {}};
}

// A file under the test's temporary directory, removed when the object goes.
class TempFile {
 public:
  explicit TempFile(const std::string& bytes) {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/prof_test_XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    path_ = name.data();
    if (fd >= 0) {
      [[maybe_unused]] ssize_t n = ::write(fd, bytes.data(), bytes.size());
      ::close(fd);
    }
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct ToolRun {
  int status = -1;     // exit status, -1 when it did not run or end normally
  std::string output;  // standard output and error together
};

// Runs a shell command line, at most two minutes.
inline ToolRun RunTool(const std::string& command) {
  ToolRun r;
  FILE* p = ::popen(("timeout 120 " + command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int st = ::pclose(p);
  if (st != -1 && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  return r;
}

// What is missing to read profiles back ("" when nothing is).
inline std::string MissingTools() {
  std::string missing;
  if (std::string(OM_PROTOC).empty()) missing += " protoc";
  if (std::string(OM_GO).empty()) missing += " go";
  if (std::string(OM_PROFILE_PROTO).empty()) missing += " profile.proto";
  return missing.empty() ? ""
                         : "needs" + missing +
                               " (scripts/setup.sh installs protobuf-compiler, golang-go and "
                               "golang-github-google-pprof-dev)";
}

// protoc's text form of a gzip-compressed profile.
inline ToolRun Protoc(const std::string& gz) {
  auto raw = GunzipOne(gz);
  if (raw.err) return {-1, raw.err.message()};
  TempFile f(raw.value);
  const std::string proto(OM_PROFILE_PROTO);
  const std::string dir = proto.substr(0, proto.rfind('/'));
  return RunTool(std::string(OM_PROTOC) + " --proto_path=" + dir +
                 " --decode=perftools.profiles.Profile " + proto + " < " + f.path());
}

// go tool pprof with the given options (e.g. "-top") on a gzip-compressed profile.
inline ToolRun Pprof(const std::string& gz, const std::string& options) {
  TempFile f(gz);
  return RunTool("env HOME=/tmp PPROF_TMPDIR=/tmp " + std::string(OM_GO) + " tool pprof " +
                 options + " " + f.path());
}

// The lines of a -top report below its column header: flat and cumulative values and the
// function name.
struct TopLine {
  std::string flat;
  std::string cum;
  std::string name;
};
inline std::vector<TopLine> TopLines(const std::string& report) {
  std::vector<TopLine> lines;
  bool body = false;
  size_t start = 0;
  while (start < report.size()) {
    size_t end = report.find('\n', start);
    if (end == std::string::npos) end = report.size();
    const std::string line = report.substr(start, end - start);
    start = end + 1;
    if (!body) {
      body = line.find("flat%") != std::string::npos;
      continue;
    }
    // "  flat flat% sum% cum cum%  name"
    size_t pos = 0;
    std::vector<std::string> fields;
    while (fields.size() < 5) {
      pos = line.find_first_not_of(' ', pos);
      if (pos == std::string::npos) break;
      const size_t stop = line.find(' ', pos);
      fields.push_back(line.substr(pos, stop - pos));
      pos = stop;
    }
    if (fields.size() < 5 || pos == std::string::npos) continue;
    lines.push_back({fields[0], fields[3], line.substr(line.find_first_not_of(' ', pos))});
  }
  return lines;
}

}  // namespace om::prof::testing
