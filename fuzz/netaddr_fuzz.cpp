// Addresses from the environment and the options: proxy URLs, host:port texts, IP addresses,
// CIDR networks and NO_PROXY lists. The input is cut at NUL bytes into a URL text, a bypass list
// and a destination host.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "xnet/proxy/addr.h"
#include "xnet/proxy/per_host.h"
#include "xnet/proxy/proxy.h"
#include "xnet/url.h"

namespace {

using namespace om;

class NoDialer : public proxy::Dialer {
 public:
  Result<proxy::ConnPtr> DialContext(const proxy::Context&, std::string_view,
                                     std::string_view) override {
    return {nullptr, Error::New("no dialing here")};
  }
};

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && std::string_view(" \t\n\r\v\f").find(s.front()) != std::string_view::npos)
    s.remove_prefix(1);
  while (!s.empty() && std::string_view(" \t\n\r\v\f").find(s.back()) != std::string_view::npos)
    s.remove_suffix(1);
  return s;
}

void CheckUrl(const std::string& text) {
  auto u = xnet::ParseUrl(text);
  const std::string redacted_text = xnet::RedactUrlText(text);
  if (u.err) return;
  (void)u.value.HostPort();
  (void)u.value.RequestUri();
  (void)u.value.Username();
  // The password of the user information never shows in the forms meant for logs: the same URL
  // with another password of the same length gives the same redacted texts.
  const std::size_t colon = u.value.userinfo.find(':');
  if (colon != std::string::npos) {
    const std::string& info = u.value.userinfo;
    const std::size_t at = text.find(info + "@");
    OM_FUZZ_CHECK(at != std::string::npos);
    std::string other = text;
    other.replace(at + colon + 1, info.size() - colon - 1,
                  std::string(info.size() - colon - 1, info[colon + 1] == 'a' ? 'b' : 'a'));
    auto v = xnet::ParseUrl(other);
    OM_FUZZ_CHECK(!v.err);
    OM_FUZZ_CHECK(v.value.Redacted() == u.value.Redacted());
    OM_FUZZ_CHECK(xnet::RedactUrlText(other) == redacted_text);
  }
  // A proxy dialer from the URL, as SOCKS_SERVER or ALL_PROXY would name it.
  xnet::Url copy = u.value;
  auto d = proxy::FromURL(&copy, std::make_shared<NoDialer>());
  if (!d.err) {
    OM_FUZZ_CHECK(d.value != nullptr);
    OM_FUZZ_CHECK(copy.scheme == "socks5" || copy.scheme == "socks");
    OM_FUZZ_CHECK(!copy.port.empty());
  }
}

void CheckHostPort(const std::string& text) {
  auto hp = proxy::SplitHostPort(text);
  if (hp.err) return;
  const std::string joined = proxy::JoinHostPort(hp.value.host, hp.value.port);
  auto again = proxy::SplitHostPort(joined);
  OM_FUZZ_CHECK(!again.err);
  OM_FUZZ_CHECK(again.value.host == hp.value.host && again.value.port == hp.value.port);
}

void CheckIp(const std::string& text) {
  if (auto ip = proxy::ParseIP(text)) {
    (void)ip->IsLoopback();
    auto back = proxy::ParseIP(ip->String());
    OM_FUZZ_CHECK(back.has_value() && *back == *ip);
  }
  if (auto net = proxy::ParseCIDR(text)) {
    OM_FUZZ_CHECK(net->prefix_bits >= 0 && net->prefix_bits <= (net->v4 ? 32 : 128));
    // The address written in the network's text lies inside it.
    auto ip = proxy::ParseIP(text.substr(0, text.find('/')));
    OM_FUZZ_CHECK(ip.has_value());
    OM_FUZZ_CHECK(net->Contains(*ip));
  }
}

void CheckBypass(const std::string& list, const std::string& host) {
  auto def = std::make_shared<NoDialer>();
  auto bypass = std::make_shared<NoDialer>();
  proxy::PerHost per_host(def, bypass);
  per_host.AddFromString(list);
  const auto& chosen = per_host.DialerFor(host);
  OM_FUZZ_CHECK(chosen == def || chosen == bypass);
  // A host written as an entry of the list, as it is, goes past the proxy.
  std::string_view rest = list;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    std::string_view entry = TrimBlanks(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry.empty() || entry != host || entry.find('/') != std::string_view::npos ||
        entry.back() == '.') {
      continue;
    }
    OM_FUZZ_CHECK(chosen == bypass);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts =
      om::fuzz::SplitNul(std::string_view(reinterpret_cast<const char*>(data), size));
  parts.resize(3);
  for (const std::string& p : parts) {
    CheckUrl(p);
    CheckHostPort(p);
    CheckIp(p);
  }
  CheckBypass(parts[1], parts[2]);
  CheckBypass(parts[1], parts[0]);
  return 0;
}
