// The host-list reply, the largest reply of a poll, read by the document reader (DecodeJSON, then
// from_json into the records) as the listing reads it: the service's ordinary shapes and the
// unusual ones, with the results and error texts the agent has always given for them.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "api-client/client.h"
#include "api-client/records.h"
#include "core/jsonread/depth.h"

namespace om::api {
namespace {

// A local function with the same name and first three parameters as the one in host_list_reader.h.
// Do not include that header here: its fourth parameter has a default, so the three-argument calls
// below would fit both functions and be ambiguous.
Error ReadHostList(std::string_view body, bool length_declared, HostList& out) {
  // The lambda holds `out` by reference, so the records are written straight into the caller's
  // list while DecodeJSON runs.
  return DecodeJSON(body, length_declared, [&out](const nlohmann::json& value) {
    from_json(value, out);
    // Reached only when from_json has accepted the value. A refusal, such as a number where text
    // belongs, cannot be reported by this return; it has to leave from_json as an exception for
    // DecodeJSON to turn into the error text that the table expects.
    return Error();
  });
}

// Keeps three results apart: {"data":null} gives this text, {"data":[]} gives an empty string, and
// a list with one empty host gives "{}".
constexpr char kNoList[] = "no list";

// The list as text: per host, the fields that differ from an empty host, and the presence of
// those the JSON form omits when empty; hosts separated by " | ".
std::string Summary(const HostList& list) {
  if (!list.Data) return kNoList;
  // The baseline for the comparison below, in the same JSON form as the hosts, so a field is
  // judged by how it would be written.
  const nlohmann::ordered_json empty = Host{};
  std::string out;
  for (const Host& h : *list.Data) {
    const nlohmann::ordered_json j = h;
    // Must start as an object: a default-made value is null and would print as "null" for a host
    // with no differences, where the table expects "{}".
    nlohmann::ordered_json differs = nlohmann::ordered_json::object();
    for (auto it = j.begin(); it != j.end(); ++it) {
      // The contains test has to come first, because `empty` is const and looking up a missing key
      // with [] on a const object is undefined. With {"status":9223372036854775807,"parent":0}
      // only status is kept, as a parent of 0 is no different from an empty host.
      if (!empty.contains(it.key()) || empty[it.key()] != it.value()) differs[it.key()] = *it;
    }
    // Each host adds at least "{}", so `out` is empty only before the first host and the separator
    // never gets lost, even between two empty hosts.
    if (!out.empty()) out += " | ";
    // An empty bindings or tags array already shows as a difference, but these three fields need a
    // marker. A host with all five given but empty reads {"bindings":[],"tags":[]} +displayName
    // +options +credentials.
    out += differs.dump() + (h.DisplayName ? " +displayName" : "") +
           (h.Options ? " +options" : "") + (h.Credentials ? " +credentials" : "");
  }
  return out;
}

// The depth counts the brackets alone, so Nested(1) is "[1]"; an enclosing object adds one more
// level that the caller must allow for.
std::string Nested(std::size_t depth) {
  return std::string(depth, '[') + "1" + std::string(depth, ']');
}

// The reader's error for a nesting one level too deep, found at `column`.
std::string DepthError(std::size_t column) {
  // The line number is fixed at 1, so this fits only bodies without a line break before the fault.
  // The limit is taken from jsonread::kMaxDepth, so the expected text follows a change of that
  // constant.
  return "[json.exception.parse_error.101] parse error at line 1, column " +
         std::to_string(column) +
         ": syntax error while parsing value - nesting exceeds the maximum depth of " +
         std::to_string(jsonread::kMaxDepth);
}

// Holds a value other than the empty one for each field except isNameUnique, whose false is why
// that field is absent from the summary text that follows. A field added here must be added there
// as well, in the order in which the JSON form writes it.
constexpr char kFullHost[] =
    R"({"id":1001,"uuid":"7b3c1f4e-1d2a","created":1765000000,"updated":1765000001,)"
    R"("deleted":3,"lastSeen":4,"parent":42,"cluster":43,"name":"demo-1","displayName":"Demo",)"
    R"("bindings":["a","b"],"type":"docdb","description":"DocumentDB instance","status":-2,)"
    R"("tags":[{"key":"env","value":"prod"}],"os":"linux","arch":"x86_64",)"
    R"("options":{"address":"demo:27017","tls":"true"},"credentials":{"user":"u"},)"
    R"("discovered":5,"hidden":true,"isNameUnique":false})";
// kFullHost as Summary shows it read.
constexpr char kFullHostRead[] =
    R"({"id":1001,"uuid":"7b3c1f4e-1d2a","created":1765000000,"updated":1765000001,)"
    R"("deleted":3,"lastSeen":4,"parent":42,"cluster":43,"name":"demo-1","displayName":"Demo",)"
    R"("bindings":["a","b"],"type":"docdb","description":"DocumentDB instance","status":-2,)"
    R"("tags":[{"key":"env","value":"prod"}],"os":"linux","arch":"x86_64",)"
    R"("options":{"address":"demo:27017","tls":"true"},"credentials":{"user":"u"},)"
    R"("discovered":5,"hidden":true} +displayName +options +credentials)";

TEST(HostListReplyTest, OrdinaryAndUnusualShapes) {
  // Unlike a comparison of two readers, each row spells out the exact error and list, so a changed
  // wording or a changed lenient reading fails here.
  struct Case {
    const char* name;
    std::string body;
    // Columns count from 1 and point at the byte where reading stopped. The cut-short body has 16
    // bytes, so its end is reported at column 17; with the trailing comma at 17, the unexpected
    // brace is at 18.
    std::string want_err;  // empty: no error
    // Values equal to those of an empty host do not appear, which is why a status of -0 gives just
    // "{}".
    std::string want;      // Summary of the list read
    // Decides the outcome for a blank body: "EOF" when a length was declared, no error and no list
    // when it was not.
    bool length_declared = true;
  };
  const std::string full = kFullHost;
  // Some number rows rest on how the JSON library stores them. It keeps -0 as a signed 0, so
  // status accepts it while created refuses it and the error says "number 0". 18446744073709551616
  // is one more than a uint64 holds and becomes a double, hence 1.8446744073709552e+19 in the
  // text. In the last row 15 bytes precede the brackets and the object is level one, so bracket
  // number kMaxDepth is the first one too deep, at column 15 + kMaxDepth.
  const Case cases[] = {
      // Ordinary shapes.
      {"two full hosts", R"({"data":[)" + full + "," + full + "]}", "",
       kFullHostRead + std::string(" | ") + kFullHostRead},
      {"empty list", R"({"data":[]})", "", ""},
      {"no data key", R"({"total":0})", "", kNoList},
      {"empty object", "{}", "", kNoList},
      {"null list", R"({"data":null})", "", kNoList},
      // The service's own form: null for every field never filled.
      {"null fields as the service writes them",
       R"({"data":[{"id":7,"name":null,"displayName":null,"bindings":null,"tags":null,)"
       R"("options":null,"credentials":null,"status":null,"hidden":null}]})",
       "", R"({"id":7})"},
      {"null items of bindings and maps",
       R"({"data":[{"bindings":["a",null],"options":{"a":null},)"
       R"("credentials":{"a":"x","a":null}}]})",
       "",
       R"({"bindings":["a",""],"options":{"a":""},"credentials":{"a":""}} +options +credentials)"},
      {"other top-level keys with nested values",
       R"({"meta":{"a":[1,{"b":null}],"c":"x"},"data":[{"id":1}],"more":[[[]]],"n":null})", "",
       R"({"id":1})"},
      {"bytes after the first value", R"({"data":[{"id":1}]} trailing {{{ [[[ "x)", "",
       R"({"id":1})"},
      {"blanks around", " \r\n\t{\"data\" : [ {\"id\" : 1 } ] }\n", "", R"({"id":1})"},
      {"unicode escapes",
       R"({"data":[{"name":"caf\u00e9 \ud83d\ude00","options":{"k\u0041":"\"v\\"}}]})", "",
       R"({"name":"café 😀","options":{"kA":"\"v\\"}} +options)"},
      {"range limits",
       R"({"data":[{"id":18446744073709551615,"created":4294967295,"discovered":0,)"
       R"("status":-9223372036854775808},{"status":9223372036854775807,"parent":0}]})",
       "",
       R"({"id":18446744073709551615,"created":4294967295,"status":-9223372036854775808})"
       R"( | {"status":9223372036854775807})"},
      {"negative zero status", R"({"data":[{"status":-0}]})", "", R"({})"},
      {"empty values stay present",
       R"({"data":[{"displayName":"","bindings":[],"tags":[],"options":{},"credentials":{}}]})", "",
       R"({"bindings":[],"tags":[]} +displayName +options +credentials)"},
      {"absent values stay absent", R"({"data":[{}]})", "", R"({})"},
      {"unknown host keys at any depth",
       R"({"data":[{"ID":"x","extra":{"id":5,"tags":[{"a":[1.5e3]}]},"id":7,"z":[null]}]})", "",
       R"({"id":7})"},
      {"scalar and flat-object tags",
       R"({"data":[{"tags":[null,1,-1,1.5,"x",true,{"k":"v","n":null,"f":2.5,"b":false}]}]})", "",
       R"({"tags":[null,1,-1,1.5,"x",true,{"b":false,"f":2.5,"k":"v","n":null}]})"},
      {"repeated keys inside maps and tags keep the last",
       R"({"data":[{"options":{"a":"1","a":"2"},"tags":[{"k":"1","k":2}]}]})", "",
       R"({"tags":[{"k":2}],"options":{"a":"2"}} +options)"},
      {"unknown key with a value at the depth limit",
       R"({"data":[],"x":)" + Nested(jsonread::kMaxDepth - 1) + "}", "", ""},
      // Unusual shapes: errors, lenient readings, limits.
      {"blank body, length declared", "", "EOF", kNoList},
      {"blank body, no length", "", "", kNoList, false},
      {"blanks only, length declared", " \r\n\t ", "EOF", kNoList},
      {"blanks only, no length", " \r\n\t ", "", kNoList, false},
      {"cut short", R"({"data":[{"id":1)",
       "[json.exception.parse_error.101] parse error at line 1, column 17: syntax error while "
       "parsing object - unexpected end of input; expected '}'",
       kNoList},
      {"trailing comma", R"({"data":[{"id":1,}]})",
       "[json.exception.parse_error.101] parse error at line 1, column 18: syntax error while "
       "parsing object key - unexpected '}'; expected string literal",
       kNoList},
      {"invalid UTF-8", "{\"data\":[{\"name\":\"\xff\"}]}",
       "[json.exception.parse_error.101] parse error at line 1, column 19: syntax error while "
       "parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\xff'",
       kNoList},
      {"top-level null", "null", "", kNoList},
      {"top-level array", "[]", R"(json: cannot unmarshal array into value of type hostList)",
       kNoList},
      {"top-level text", R"("hosts")",
       R"(json: cannot unmarshal string into value of type hostList)", kNoList},
      {"data an object", R"({"data":{}})",
       R"(json: cannot unmarshal object into field "data" of type array)", kNoList},
      {"data a number", R"({"data":5})",
       R"(json: cannot unmarshal number 5 into field "data" of type array)", kNoList},
      {"null item", R"({"data":[null,{"id":1}]})", "", R"({} | {"id":1})"},
      {"number item", R"({"data":[1]})",
       R"(json: cannot unmarshal number 1 into field "data" of type object)", kNoList},
      {"repeated host key", R"({"data":[{"id":1,"id":2}]})", "", R"({"id":2})"},
      {"repeated data key", R"({"data":[{"id":1}],"data":[]})", "", ""},
      {"float for an integer", R"({"data":[{"id":1.0}]})",
       R"(json: cannot unmarshal number 1.0 into field "id" of type uint64)", kNoList},
      {"negative for unsigned", R"({"data":[{"id":-1}]})",
       R"(json: cannot unmarshal number -1 into field "id" of type uint64)", kNoList},
      {"negative zero for unsigned", R"({"data":[{"created":-0}]})",
       R"(json: cannot unmarshal number 0 into field "created" of type uint32)", kNoList},
      {"beyond uint32", R"({"data":[{"created":4294967296}]})",
       R"(json: cannot unmarshal number 4294967296 into field "created" of type uint32)", kNoList},
      {"beyond int64 status", R"({"data":[{"status":9223372036854775808}]})",
       R"(json: cannot unmarshal number 9223372036854775808 into field "status" of type int64)",
       kNoList},
      {"beyond uint64", R"({"data":[{"id":18446744073709551616}]})",
       R"(json: cannot unmarshal number 1.8446744073709552e+19 into field "id" of type uint64)",
       kNoList},
      {"number for text", R"({"data":[{"name":5}]})",
       R"(json: cannot unmarshal number 5 into field "name" of type string)", kNoList},
      {"text for bool", R"({"data":[{"hidden":"true"}]})",
       R"(json: cannot unmarshal string into field "hidden" of type bool)", kNoList},
      {"number in bindings", R"({"data":[{"bindings":["a",1]}]})",
       R"(json: cannot unmarshal number 1 into field "bindings" of type string)", kNoList},
      {"number in options", R"({"data":[{"options":{"a":1}}]})",
       R"(json: cannot unmarshal number 1 into field "a" of type string)", kNoList},
      {"array for options", R"({"data":[{"options":[]}]})",
       R"(json: cannot unmarshal array into field "options" of type map of strings)", kNoList},
      {"object for bindings", R"({"data":[{"bindings":{}}]})",
       R"(json: cannot unmarshal object into field "bindings" of type array)", kNoList},
      {"nested tag object", R"({"data":[{"tags":[{"a":{"b":1}}]}]})", "",
       R"({"tags":[{"a":{"b":1}}]})"},
      {"nested tag array", R"({"data":[{"tags":[[1]]}]})", "", R"({"tags":[[1]]})"},
      {"array inside a tag", R"({"data":[{"tags":[{"a":[]}]}]})", "", R"({"tags":[{"a":[]}]})"},
      {"unknown key with a value beyond the depth limit",
       R"({"data":[],"x":)" + Nested(jsonread::kMaxDepth) + "}",
       DepthError(15 + jsonread::kMaxDepth), kNoList},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new list for each row, so nothing read by an earlier row can pass for a result of this
    // one.
    HostList got;
    const Error err = ReadHostList(c.body, c.length_declared, got);
    EXPECT_EQ(err.message(), c.want_err);
    // Checked apart from the text, so that an error with an empty message cannot pass as success.
    EXPECT_EQ(static_cast<bool>(err), !c.want_err.empty());
    // Also runs after an error. Each row with an error expects kNoList, so a read that fails
    // partway must leave no hosts behind, as in {"data":[{"id":1.0}]}.
    EXPECT_EQ(Summary(got), c.want);
  }
}

// Every field of a host, read into its own member.
TEST(HostListReplyTest, ReadsEveryField) {
  HostList list;
  // An Error converts to true when there is one, so success is the false case.
  ASSERT_FALSE(ReadHostList(std::string(R"({"data":[)") + kFullHost + "]}", true, list));
  ASSERT_TRUE(list.Data);
  // Exactly one host is required before front() is used, since an empty vector has no first
  // element to refer to.
  ASSERT_EQ(list.Data->size(), 1u);
  const Host& h = list.Data->front();
  EXPECT_EQ(h.ID, 1001u);
  EXPECT_EQ(h.UUID, "7b3c1f4e-1d2a");
  // Created and Updated differ only in their last digit, enough to catch the two being swapped.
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
  // Tags stay JSON values and print their keys in sorted order; "key" already comes before
  // "value", so the text equals the input.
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
