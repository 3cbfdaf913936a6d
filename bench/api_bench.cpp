// Sequential service API calls (GetCredentials: a compressed "{}" out, a JSON map back) through
// the real transport, against the stand-in service and against a minimal keep-alive server that
// shows the client's own cost. Reports requests per second and how many connections the server
// accepted for them.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "api-client/client.h"
#include "test/standin/standin_process.h"
#include "xnet/netsetup.h"

namespace {

namespace api = om::api;

// Answers every request on 127.0.0.1 with the same small JSON object, keeping connections open.
class MinimalServer {
 public:
  MinimalServer() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(listen_fd_, 16) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~MinimalServer() {
    shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : conns_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    for (int fd : conns_) close(fd);
    close(listen_fd_);
  }
  int port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  void Accept() {
    for (;;) {
      const int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      ++connections_;
      std::lock_guard lock(mu_);
      conns_.push_back(fd);
      threads_.emplace_back([this, fd] { Serve(fd); });
    }
  }
  void Serve(int fd) {
    static const std::string kBody = R"({"arn":"arn:aws:rds:x:1:cluster:c","user":"monitor"})";
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(kBody.size()) + "\r\n\r\n" + kBody;
    std::string in;
    char buf[8192];
    for (;;) {
      const std::size_t end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t body_len = 0;
        std::string head = in.substr(0, end);
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (const auto at = head.find("content-length:"); at != std::string::npos) {
          body_len = std::strtoul(head.c_str() + at + 15, nullptr, 10);
        }
        if (in.size() >= end + 4 + body_len) {
          in.erase(0, end + 4 + body_len);
          if (write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) return;
          continue;
        }
      }
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// The process-wide transport, set up once so that its pooled connections last across runs.
om::Error SetUpNetwork() {
  static const om::Error err = om::xnet::NetSetup("", false, false);
  return err;
}

// Sends GetCredentials until the benchmark has its measure; false after a failure.
bool RunCalls(benchmark::State& state, api::Client& client) {
  for (auto _ : state) {
    auto r = client.Hosts.GetCredentials(200, "docdb");
    if (r.err || !r.value || r.value->empty()) {
      state.SkipWithError(r.err ? r.err.message().c_str() : "empty credentials");
      return false;
    }
    benchmark::DoNotOptimize(r.value);
  }
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  return true;
}

void BM_GetCredentials_Standin(benchmark::State& state) {
  // One stand-in for every run of this benchmark; stopped when the program ends.
  static std::unique_ptr<om::standin::Process> service = [] {
    om::standin::Options opts;
    opts.token = "bench-token";
    opts.seed = om::standin::ExampleSeed();
    auto started = om::standin::Process::Start(opts);
    return std::move(started.value);
  }();
  if (!service) {
    state.SkipWithError("stand-in did not start");
    return;
  }
  if (om::Error e = SetUpNetwork()) {
    state.SkipWithError(e.message().c_str());
    return;
  }
  api::SetBaseURL(service->BaseURL());
  auto client = api::Client::NewClient("bench-token");
  if (!RunCalls(state, *client)) return;
  auto st = service->Control("GET", "/state");
  state.counters["server_connections"] = st.err ? -1.0 : st.value["connections"].get<double>();
}
BENCHMARK(BM_GetCredentials_Standin)->UseRealTime();

void BM_GetCredentials_MinimalServer(benchmark::State& state) {
  MinimalServer server;
  if (om::Error e = SetUpNetwork()) {
    state.SkipWithError(e.message().c_str());
    return;
  }
  api::SetBaseURL("http://127.0.0.1:" + std::to_string(server.port()) + "/api");
  auto client = api::Client::NewClient("bench-token");
  if (!RunCalls(state, *client)) return;
  state.counters["server_connections"] = server.connections();
}
BENCHMARK(BM_GetCredentials_MinimalServer)->UseRealTime();

// The client's own share: the same call with the reply made in memory, no network.
void BM_GetCredentials_NoNetwork(benchmark::State& state) {
  api::SetBaseURL("http://127.0.0.1:1/api");
  auto client = api::Client::NewClient("bench-token");
  om::xnet::Response reply;
  reply.status_code = 200;
  reply.status = "200 OK";
  reply.body = R"({"arn":"arn:aws:rds:x:1:cluster:c","user":"monitor"})";
  reply.content_length = static_cast<int64_t>(reply.body.size());
  client->SetTransport([&](const om::xnet::Request&, om::xnet::Duration) {
    return om::Result<om::xnet::Response>{reply, {}};
  });
  RunCalls(state, *client);
}
BENCHMARK(BM_GetCredentials_NoNetwork)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
