#include "xnet/url.h"

#include <gtest/gtest.h>

#include "xnet/http.h"

namespace om::xnet {
namespace {

TEST(UrlTest, ParsesTheParts) {
  struct Case {
    std::string in, scheme, userinfo, host, port, path, query, host_port;
  };
  const Case cases[] = {
      {"https://api.ombrix.test/api/v2/hosts?multi=true", "https", "", "api.ombrix.test", "",
       "/api/v2/hosts", "multi=true", "api.ombrix.test:443"},
      {"HTTP://User:p%40ss@Proxy.test:3128", "http", "User:p%40ss", "Proxy.test", "3128", "", "",
       "Proxy.test:3128"},
      {"http://[::1]:8080/x#frag", "http", "", "::1", "8080", "/x", "", "[::1]:8080"},
      {"socks5://proxy.test", "socks5", "", "proxy.test", "", "", "", "proxy.test:1080"},
      {"http://u@h/a@b", "http", "u", "h", "", "/a@b", "", "h:80"},
      {"ftp://files.test/", "ftp", "", "files.test", "", "/", "", "files.test"},
      {"proxy.test:3128", "proxy.test", "", "", "", "3128", "", ""},
  };
  for (const auto& c : cases) {
    auto [u, err] = ParseUrl(c.in);
    ASSERT_FALSE(err) << c.in << ": " << err.message();
    EXPECT_EQ(u.scheme, c.scheme) << c.in;
    EXPECT_EQ(u.userinfo, c.userinfo) << c.in;
    EXPECT_EQ(u.host, c.host) << c.in;
    EXPECT_EQ(u.port, c.port) << c.in;
    EXPECT_EQ(u.path, c.path) << c.in;
    EXPECT_EQ(u.raw_query, c.query) << c.in;
    EXPECT_EQ(u.HostPort(), c.host_port) << c.in;
  }
}

TEST(UrlTest, ErrorsNeverShowThePassword) {
  struct Case {
    std::string in, err;
  };
  const Case cases[] = {
      {"http://user:secret@host:bad",
       R"(parse "http://user:xxxxx@host:bad": invalid port ":bad" after host)"},
      {"://x", R"(parse "://x": missing protocol scheme)"},
      {"http://u:secret@[::1/x", R"(parse "http://u:xxxxx@[::1/x": missing ']' in host)"},
      {"http://a b:secret@h/", R"(parse "http://a b:xxxxx@h/": net/url: invalid userinfo)"},
      {"http://h/\n", R"(parse "http://h/\n": net/url: invalid control character in URL)"},
      {"1a:b/c", R"(parse "1a:b/c": first path segment in URL cannot contain colon)"},
      {"http://ho%zzst/", R"(parse "http://ho%zzst/": invalid URL escape "%zz")"},
      // Escapes are checked in the path and the fragment as well as in the authority.
      {"http://user:pass@127.0.0.1:8080/%zz",
       R"(parse "http://user:xxxxx@127.0.0.1:8080/%zz": invalid URL escape "%zz")"},
      {"http://h/a/b%2", R"(parse "http://h/a/b%2": invalid URL escape "%2")"},
      {"/rooted/%g0", R"(parse "/rooted/%g0": invalid URL escape "%g0")"},
      {"http://u:secret@h/x#top%", R"(parse "http://u:xxxxx@h/x#top%": invalid URL escape "%")"},
  };
  for (const auto& c : cases) {
    auto [u, err] = ParseUrl(c.in);
    EXPECT_EQ(err.message(), c.err) << c.in;
  }
}

// What the path and fragment checks leave alone: valid escapes, the query (kept as written, and
// dropped piece by piece where it is read) and the text of an opaque URL.
TEST(UrlTest, QueryAndOpaqueTextAreKeptAsWritten) {
  const struct {
    std::string in, path, query;
  } cases[] = {
      {"http://h/a%2Fb%20c#sec%C3%A9", "/a%2Fb%20c", ""},
      {"http://h/p?q=%zz", "/p", "q=%zz"},
      {"mailto:x%zz@example.test", "x%zz@example.test", ""},
  };
  for (const auto& c : cases) {
    auto [u, err] = ParseUrl(c.in);
    ASSERT_FALSE(err) << c.in << ": " << err.message();
    EXPECT_EQ(u.path, c.path) << c.in;
    EXPECT_EQ(u.raw_query, c.query) << c.in;
  }
}

TEST(UrlTest, RedactedAndDecodedUserinfo) {
  auto [u, err] = ParseUrl("socks5://user:p%3Ass@proxy:1080/x?y=1");
  ASSERT_FALSE(err);
  EXPECT_EQ(u.Redacted(), "socks5://user:xxxxx@proxy:1080/x?y=1");
  EXPECT_EQ(u.String(), "socks5://user:p%3Ass@proxy:1080/x?y=1");
  EXPECT_EQ(u.Username(), "user");
  EXPECT_EQ(u.Password(), "p:ss");
  EXPECT_EQ(u.RequestUri(), "/x?y=1");

  auto [no_pw, err2] = ParseUrl("http://user@proxy:3128");
  ASSERT_FALSE(err2);
  EXPECT_EQ(no_pw.Redacted(), "http://user@proxy:3128");
  EXPECT_EQ(no_pw.Password(), std::nullopt);
  EXPECT_EQ(no_pw.RequestUri(), "/");

  EXPECT_EQ(RedactUrlText("user:secret@proxy:1080"), "user:xxxxx@proxy:1080");
  EXPECT_EQ(RedactUrlText("http://u:a/b@h/"), "http://u:xxxxx@h/");
  EXPECT_EQ(RedactUrlText("http://h:80/p?q=a:b@c"), "http://h:80/p?q=a:b@c");
  // Without a scheme the authority starts after "//", whatever the path holds.
  EXPECT_EQ(RedactUrlText("//u:secret@h/p://x"), "//u:xxxxx@h/p://x");
  // A password with an unescaped "?" or "#" is hidden in the error of the URL it breaks.
  EXPECT_EQ(RedactUrlText("socks5://u:pa?ss@proxy:1080"), "socks5://u:xxxxx@proxy:1080");
  EXPECT_EQ(ParseUrl("socks5://u:pa#ss@proxy:1080").err.message(),
            "parse \"socks5://u:xxxxx@proxy:1080\": invalid port \":xxxxx\" after host");
  // Nor is the beginning of a password with an unescaped "/", "?" or "#", which the parser takes
  // for a port; a bad port without an "@" after it is shown.
  EXPECT_EQ(ParseUrl("http://u:se/cret@h:1").err.message(),
            "parse \"http://u:xxxxx@h:1\": invalid port \":xxxxx\" after host");
  EXPECT_EQ(ParseUrl("http://u:se?cret@h:1").err.message(),
            "parse \"http://u:xxxxx@h:1\": invalid port \":xxxxx\" after host");
  EXPECT_EQ(ParseUrl("http://h:8o/p").err.message(),
            "parse \"http://h:8o/p\": invalid port \":8o\" after host");
}

TEST(EscapeTest, QueryAndPathForms) {
  struct Case {
    std::string in, query, path;
  };
  const Case cases[] = {
      {"(^5 and not 5)", "%28%5E5+and+not+5%29", "%28%5E5%20and%20not%205%29"},
      {"a/b?c=d&e", "a%2Fb%3Fc%3Dd%26e", "a%2Fb%3Fc=d&e"},
      {"-_.~AZaz09", "-_.~AZaz09", "-_.~AZaz09"},
      {"$+,:;@", "%24%2B%2C%3A%3B%40", "$+%2C:%3B@"},
      {"\xc3\xa9", "%C3%A9", "%C3%A9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
  }
}

TEST(HeadersTest, NamesCompareWithoutCase) {
  Headers h;
  h.Add("Accept", "a");
  h.Add("accept", "b");
  h.Add("X-Other", "x");
  EXPECT_EQ(h.Get("ACCEPT"), "a");
  h.Set("Accept", "c");
  ASSERT_EQ(h.Fields().size(), 2u);
  EXPECT_EQ(h.Fields()[1], (std::pair<std::string, std::string>{"Accept", "c"}));
  h.Del("x-other");
  EXPECT_FALSE(h.Has("X-Other"));
  EXPECT_EQ(h.Get("missing"), "");
}

}  // namespace
}  // namespace om::xnet
