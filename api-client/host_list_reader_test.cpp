/*
 * Runs the same reply bodies through ReadHostList and ReadHostListFromDocument and requires equal
 * lists, equal errors and the expected choice between direct reading and the fallback. Each row of
 * the table holds a body and the route it must take, and a mismatch prints both lists through
 * Show. A second test calls ReadHostListDirect by itself and checks a full host against literal
 * values. Both tests take that host from kFullHost, so a change to its text must be matched in the
 * literals of the second test.
 */
#include "api-client/host_list_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "core/jsonread/depth.h"

namespace om::api {
namespace {

// The list as text, with the presence of the fields that the JSON form omits when empty.
std::string Show(const HostList& list) {
  // A missing list needs its own text, because a list that is present but holds no hosts comes out
  // as an empty string.
  if (!list.Data) return "no list";
  std::string out;
  for (const Host& h : *list.Data) {
    nlohmann::ordered_json j = h;
    // The markers tell an empty field from an absent one: a displayName of "" adds "
    // +displayName", an unset one adds nothing. The parentheses are required, since ?: binds more
    // loosely than +.
    out += j.dump() + (h.DisplayName ? " +displayName" : "") + (h.Options ? " +options" : "") +
           (h.Credentials ? " +credentials" : "") + "\n";
  }
  return out;
}

// Nested(2) gives "[[1]]". The cases put the result inside the top-level object, which takes one
// level itself, so kMaxDepth - 1 brackets end exactly at the limit and kMaxDepth brackets go one
// level past it.
std::string Nested(std::size_t depth) {
  return std::string(depth, '[') + "1" + std::string(depth, ']');
}

// One host object without the surrounding list, to be placed between {"data":[ and ]}. Its numbers
// all differ, so a value stored in the wrong member shows up, and the negative status needs a
// signed read.
constexpr char kFullHost[] =
    R"({"id":1001,"uuid":"7b3c1f4e-1d2a","created":1765000000,"updated":1765000001,)"
    R"("deleted":3,"lastSeen":4,"parent":42,"cluster":43,"name":"demo-1","displayName":"Demo",)"
    R"("bindings":["a","b"],"type":"docdb","description":"DocumentDB instance","status":-2,)"
    R"("tags":[{"key":"env","value":"prod"}],"os":"linux","arch":"x86_64",)"
    R"("options":{"address":"demo:27017","tls":"true"},"credentials":{"user":"u"},)"
    R"("discovered":5,"hidden":true,"isNameUnique":false})";

TEST(HostListReaderTest, MatchesTheDocumentPath) {
  struct Case {
    const char* name;
    std::string body;
    bool direct;  // read by the direct reader, not the fallback
    // Matters for the blank bodies, which appear once with each value; the default lets the other
    // rows leave it out.
    bool length_declared = true;
  };
  // A std::string is needed here, because + cannot join a raw literal to a char array.
  const std::string full = kFullHost;
  const Case cases[] = {
      // The ordinary shapes.
      {"two full hosts", R"({"data":[)" + full + "," + full + "]}", true},
      {"empty list", R"({"data":[]})", true},
      {"no data key", R"({"total":0})", true},
      {"empty object", "{}", true},
      {"null list", R"({"data":null})", true},
      // The service's own form: null for every field never filled.
      {"null fields as the service writes them",
       R"({"data":[{"id":7,"name":null,"displayName":null,"bindings":null,"tags":null,)"
       R"("options":null,"credentials":null,"status":null,"hidden":null}]})",
       true},
      {"null items of bindings and maps",
       R"({"data":[{"bindings":["a",null],"options":{"a":null},"credentials":{"a":"x","a":null}}]})",
       true},
      {"other top-level keys with nested values",
       R"({"meta":{"a":[1,{"b":null}],"c":"x"},"data":[{"id":1}],"more":[[[]]],"n":null})", true},
      {"bytes after the first value", R"({"data":[{"id":1}]} trailing {{{ [[[ "x)", true},
      {"blanks around", " \r\n\t{\"data\" : [ {\"id\" : 1 } ] }\n", true},
      {"unicode escapes",
       R"({"data":[{"name":"caf\u00e9 \ud83d\ude00","options":{"k\u0041":"\"v\\"}}]})", true},
      {"range limits",
       R"({"data":[{"id":18446744073709551615,"created":4294967295,"discovered":0,)"
       R"("status":-9223372036854775808},{"status":9223372036854775807,"parent":0}]})",
       true},
      {"negative zero status", R"({"data":[{"status":-0}]})", true},
      {"empty values stay present",
       R"({"data":[{"displayName":"","bindings":[],"tags":[],"options":{},"credentials":{}}]})",
       true},
      {"absent values stay absent", R"({"data":[{}]})", true},
      {"unknown host keys at any depth",
       R"({"data":[{"ID":"x","extra":{"id":5,"tags":[{"a":[1.5e3]}]},"id":7,"z":[null]}]})", true},
      {"scalar and flat-object tags",
       R"({"data":[{"tags":[null,1,-1,1.5,"x",true,{"k":"v","n":null,"f":2.5,"b":false}]}]})",
       true},
      {"repeated keys inside maps and tags keep the last",
       R"({"data":[{"options":{"a":"1","a":"2"},"tags":[{"k":"1","k":2}]}]})", true},
      {"skipped value at the depth limit",
       R"({"data":[],"x":)" + Nested(jsonread::kMaxDepth - 1) + "}", true},

      // Everything else goes the document way.
      {"blank body, length declared", "", false, true},
      {"blank body, no length", "", false, false},
      {"blanks only, length declared", " \r\n\t ", false, true},
      {"blanks only, no length", " \r\n\t ", false, false},
      {"cut short", R"({"data":[{"id":1)", false},
      {"trailing comma", R"({"data":[{"id":1,}]})", false},
      {"invalid UTF-8", "{\"data\":[{\"name\":\"\xff\"}]}", false},
      {"top-level null", "null", false},
      {"top-level array", "[]", false},
      {"top-level text", R"("hosts")", false},
      {"data an object", R"({"data":{}})", false},
      {"data a number", R"({"data":5})", false},
      {"null item", R"({"data":[null,{"id":1}]})", false},
      {"number item", R"({"data":[1]})", false},
      {"repeated host key", R"({"data":[{"id":1,"id":2}]})", false},
      {"repeated data key", R"({"data":[{"id":1}],"data":[]})", false},
      {"float for an integer", R"({"data":[{"id":1.0}]})", false},
      {"negative for unsigned", R"({"data":[{"id":-1}]})", false},
      {"negative zero for unsigned", R"({"data":[{"created":-0}]})", false},
      {"beyond uint32", R"({"data":[{"created":4294967296}]})", false},
      {"beyond int64 status", R"({"data":[{"status":9223372036854775808}]})", false},
      {"beyond uint64", R"({"data":[{"id":18446744073709551616}]})", false},
      {"number for text", R"({"data":[{"name":5}]})", false},
      {"text for bool", R"({"data":[{"hidden":"true"}]})", false},
      {"number in bindings", R"({"data":[{"bindings":["a",1]}]})", false},
      {"number in options", R"({"data":[{"options":{"a":1}}]})", false},
      {"array for options", R"({"data":[{"options":[]}]})", false},
      {"object for bindings", R"({"data":[{"bindings":{}}]})", false},
      {"nested tag object", R"({"data":[{"tags":[{"a":{"b":1}}]}]})", false},
      {"nested tag array", R"({"data":[{"tags":[[1]]}]})", false},
      {"array inside a tag", R"({"data":[{"tags":[{"a":[]}]}]})", false},
      {"skipped value beyond the depth limit",
       R"({"data":[],"x":)" + Nested(jsonread::kMaxDepth) + "}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostList want;
    // The expected result is computed by the document path rather than written in the table, so a
    // row states only the body and the route.
    const Error want_err = ReadHostListFromDocument(c.body, c.length_declared, want);
    HostList got;
    // Starts as the opposite of the expected value, so the check below fails if ReadHostList never
    // sets the flag.
    bool direct = !c.direct;
    const Error got_err = ReadHostList(c.body, c.length_declared, got, &direct);
    EXPECT_EQ(direct, c.direct);
    EXPECT_EQ(got_err.message(), want_err.message());
    EXPECT_EQ(static_cast<bool>(got_err), static_cast<bool>(want_err));
    // Lists are compared after errors too. For {"data":[{"id":1}],"data":[]} the fallback must end
    // with a present, empty list, so a host read before the repeated key must not remain in the
    // result.
    EXPECT_TRUE(got == want) << "got:\n" << Show(got) << "want:\n" << Show(want);
  }
}

// The cases above compare the two paths; this pins what the direct reader builds, so that a
// fault shared by both cannot hide.
TEST(HostListReaderTest, ReadsEveryField) {
  HostList list;
  // Calling the direct reader without the fallback makes a refused body fail here instead of being
  // read the other way. The joined string is a temporary, which lives until the call has returned,
  // long enough for the string_view parameter.
  ASSERT_TRUE(ReadHostListDirect(std::string(R"({"data":[)") + kFullHost + "]}", list));
  ASSERT_TRUE(list.Data);
  // Stops the test before front(), which is undefined on an empty vector.
  ASSERT_EQ(list.Data->size(), 1u);
  const Host& h = list.Data->front();
  EXPECT_EQ(h.ID, 1001u);
  EXPECT_EQ(h.UUID, "7b3c1f4e-1d2a");
  EXPECT_EQ(h.Created, 1765000000u);
  EXPECT_EQ(h.Updated, 1765000001u);
  EXPECT_EQ(h.Deleted, 3u);
  EXPECT_EQ(h.LastSeen, 4u);
  EXPECT_EQ(h.Parent, 42u);
  EXPECT_EQ(h.Cluster, 43u);
  EXPECT_EQ(h.Name, "demo-1");
  EXPECT_EQ(h.DisplayName, "Demo");
  EXPECT_EQ(h.Bindings, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(h.Type, "docdb");
  EXPECT_EQ(h.Description, "DocumentDB instance");
  EXPECT_EQ(h.Status, -2);
  ASSERT_TRUE(h.Tags);
  ASSERT_EQ(h.Tags->size(), 1u);
  // dump() writes compact text without blanks, so the whole tag, both keys and values, is checked
  // in one comparison.
  EXPECT_EQ((*h.Tags)[0].dump(), R"({"key":"env","value":"prod"})");
  EXPECT_EQ(h.Os, "linux");
  EXPECT_EQ(h.Arch, "x86_64");
  EXPECT_EQ(h.Options, (StringMap{{"address", "demo:27017"}, {"tls", "true"}}));
  EXPECT_EQ(h.Credentials, (StringMap{{"user", "u"}}));
  EXPECT_EQ(h.Discovered, 5u);
  EXPECT_TRUE(h.Hidden);
  EXPECT_FALSE(h.IsNameUnique);
}

}  // namespace
}  // namespace om::api
