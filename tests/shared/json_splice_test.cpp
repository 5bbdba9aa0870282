/*
 * Checks that json::splice_into writes an edited value back into its original text while every
 * byte the edit did not touch stays as it was. Each test parses a text with parse_ordered, changes
 * the value, splices it back and compares the exact result. The cases cover number spellings
 * nlohmann would rewrite, tabs, CRLF, a BOM, one-line files, escaped keys and bracket characters
 * inside strings. They also cover a change to a repeated key, which is refused, text that is blank
 * or not JSON, and members in another key order.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "shared/json.h"
#include "shared/json_splice.h"

using namespace kelto;
using json::Json;

namespace {

// On a parse failure this records a failed expectation and returns a default Json, so the caller's
// case goes on and fails on its own comparison instead of aborting.
Json parsed(const std::string& text) {
  auto v = json::parse_ordered(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : Json();
}

// Parses, edits, splices and then re-parses the result to check it holds exactly the edited value.
// It returns an empty string on failure, which makes the caller's byte comparison fail visibly.
std::string splice(const std::string& text, const std::function<void(Json&)>& edit,
                   json::LastLineFeed last = json::LastLineFeed::as_before) {
  Json v = parsed(text);
  edit(v);
  auto r = json::splice_into(text, v, last, "f.json");
  EXPECT_TRUE(r.ok()) << text << (r.ok() ? "" : r.error());
  if (!r.ok()) return "";
  // Whatever the layout, the text holds the value asked for.
  EXPECT_EQ(parsed(*r), v) << *r;
  return *r;
}

// A hook group to insert: its key order (type, command, timeout) is the order the expected texts
// show it written in.
const Json kGroup = Json::parse(R"({"hooks":[{"type":"command","command":"k # kelto","timeout":5}]})");

}  // namespace

// Each case gives a text, an edit and the exact text expected after splicing; splice() also checks
// the value round-trips.
TEST(JsonSplice, MembersNotChangedKeepTheirBytes) {
  struct Case {
    const char* name;
    std::string before;
    std::function<void(Json&)> edit;
    std::string after;
  } cases[] = {
      {"numbers nlohmann would spell anew, a member added",
       "{\n  \"big\": 123456789012345678901234567890,\n  \"neg\": -0,\n  \"exp\": 1E5,\n  \"money\": 1.50\n}\n",
       [](Json& v) { v["hooks"] = {{"Stop", Json::array({kGroup})}}; },
       "{\n  \"big\": 123456789012345678901234567890,\n  \"neg\": -0,\n  \"exp\": 1E5,\n  \"money\": 1.50,\n"
       "  \"hooks\": {\n    \"Stop\": [\n      {\n        \"hooks\": [\n          {\n            \"type\": \"command\",\n"
       "            \"command\": \"k # kelto\",\n            \"timeout\": 5\n          }\n        ]\n      }\n    ]\n"
       "  }\n}\n"},
      {"tabs and CRLF are the file's own",
       "{\r\n\t\"n\": 1.50,\r\n\t\"s\": {\"a\" : 1}\r\n}",
       [](Json& v) { v["x"] = {{"y", 1}}; },
       "{\r\n\t\"n\": 1.50,\r\n\t\"s\": {\"a\" : 1},\r\n\t\"x\": {\r\n\t\t\"y\": 1\r\n\t}\r\n}"},
      {"a BOM and a file on one line",
       "\xEF\xBB\xBF{\"a\":1E5, \"b\":[-0]}\n",
       [](Json& v) { v["c"] = Json::array({1, 2}); },
       "\xEF\xBB\xBF{\"a\":1E5, \"b\":[-0], \"c\":[1, 2]}\n"},
      {"an empty object takes the pretty layout", "{}",
       [](Json& v) { v["a"] = 1; },
       "{\n  \"a\": 1\n}"},
      {"a value changed in place, its siblings and members after it kept",
       "{\n  \"statusLine\": {\n    \"type\": \"command\",\n    \"command\": \"old\",\n    \"padding\": 1.50\n  },\n"
       "  \"after\": 1e0\n}\n",
       [](Json& v) { v["statusLine"]["command"] = "new # kelto"; },
       "{\n  \"statusLine\": {\n    \"type\": \"command\",\n    \"command\": \"new # kelto\",\n    \"padding\": 1.50\n"
       "  },\n  \"after\": 1e0\n}\n"},
      {"first, middle and last members taken out with their commas",
       "{\n  \"a\": 1.0,\n  \"b\": 2,\n  \"c\": 3E0,\n  \"d\": 4,\n  \"e\": -0\n}\n",
       [](Json& v) {
         // Taking out "e", the last member, also takes the comma after "d", as the expected text
         // shows.
         v.erase("a");
         v.erase("c");
         v.erase("e");
       },
       "{\n  \"b\": 2,\n  \"d\": 4\n}\n"},
      {"the only member taken out: what stood after it stays", "{\n  \"a\": 1\n}\n", [](Json& v) { v.erase("a"); },
       "{\n}\n"},
      {"the only member taken out on one line", "{ \"a\": 1 }", [](Json& v) { v.erase("a"); }, "{ }"},
      {"a key written with escapes is found and kept as written",
       "{\"St\\u006fp\": [{\"n\": 1E5}], \"name\": \"\\u00e9t\\u00e9\"}",
       [](Json& v) { v["Stop"].push_back(2); },
       "{\"St\\u006fp\": [{\"n\": 1E5}, 2], \"name\": \"\\u00e9t\\u00e9\"}"},
      {"elements: one replaced, one taken out, one added",
       "[\n  {\"k\": 1E5},\n  {\"own\": 1},\n  {\"own\": 2},\n  -0\n]\n",
       [](Json& v) {
         // One element is changed in place and one is erased. The appended "z" goes after -0 with
         // the same line break and indent as its siblings.
         v[1]["own"] = 9;
         v.erase(2);
         v.push_back("z");
       },
       "[\n  {\"k\": 1E5},\n  {\"own\": 9},\n  -0,\n  \"z\"\n]\n"},
      {"repeated keys the change does not touch",
       "{\n  \"env\": {\"A\": \"1\", \"A\": \"2\"},\n  \"x\": 1,\n  \"x\": 2\n}\n",
       [](Json& v) { v["hooks"] = Json::object(); },
       "{\n  \"env\": {\"A\": \"1\", \"A\": \"2\"},\n  \"x\": 1,\n  \"x\": 2,\n  \"hooks\": {}\n}\n"},
      {"strings with escapes and brackets", "{\"a\": \"}\\\"],{\", \"b\": [\"\\\\\"]}",
       [](Json& v) { v["b"].push_back("c"); },
       "{\"a\": \"}\\\"],{\", \"b\": [\"\\\\\", \"c\"]}"},
  };
  // The case name goes with each failure message so the failing case can be found.
  for (const auto& c : cases) EXPECT_EQ(splice(c.before, c.edit), c.after) << c.name;
}

TEST(JsonSplice, NothingChangedIsTheSameText) {
  // Holds a repeated key "a" and two trailing CRLFs. With no edit the bytes come back unchanged,
  // so a repeated key that nothing touches is no reason to refuse.
  const std::string text = "\xEF\xBB\xBF {\"a\" :1E5 ,\"a\":[ -0 ] }\r\n\r\n";
  EXPECT_EQ(splice(text, [](Json&) {}), text);
}

TEST(JsonSplice, AChangeToARepeatedKeyIsRefused) {
  for (const std::string text : {"{\"hooks\": {}, \"hooks\": {\"Stop\": []}}",
                                 "{\"hooks\": {\"Stop\": [], \"Stop\": []}}"}) {
    Json v = parsed(text);
    v["hooks"]["Stop"] = Json::array({kGroup});
    auto r = json::splice_into(text, v, json::LastLineFeed::as_before, "/h/settings.json");
    ASSERT_FALSE(r.ok()) << text;
    // The error names the repeated member by its dotted path: "hooks.Stop" when Stop repeats
    // inside hooks, "hooks" when hooks itself repeats.
    const std::string member = text.find("\"Stop\": [], \"Stop\"") != std::string::npos ? "hooks.Stop" : "hooks";
    EXPECT_EQ(r.error(), "/h/settings.json: \"" + member +
                             "\" 항목이 한 객체 안에 두 번 이상 적혀 있어, 어느 쪽을 바꿔야 할지 알 수 없으므로 "
                             "손대지 않았습니다. 하나만 남기고 지운 뒤 다시 해 주세요.");
  }
  // Taking it out is a change to it as well.
  Json v = parsed("{\"a\": 1, \"a\": 2}");
  // Erasing both copies of "a" still touches the repeated key, so the splice is refused.
  v.erase("a");
  EXPECT_FALSE(json::splice_into("{\"a\": 1, \"a\": 2}", v, json::LastLineFeed::as_before, "f").ok());
}

// Empty text and " \n" both get a final line feed under as_before, but "  " does not. The always
// mode adds one even there.
TEST(JsonSplice, TextMadeAnewTakesThePrettyFormAndTheLineFeedRule) {
  const Json v = {{"a", 1}};
  struct Case {
    std::string before;
    json::LastLineFeed last;
    std::string after;
  } cases[] = {
      {"", json::LastLineFeed::as_before, "{\n  \"a\": 1\n}\n"},
      {" \n", json::LastLineFeed::as_before, "{\n  \"a\": 1\n}\n"},
      {"  ", json::LastLineFeed::as_before, "{\n  \"a\": 1\n}"},
      {"  ", json::LastLineFeed::always, "{\n  \"a\": 1\n}\n"},
  };
  for (const auto& c : cases) {
    // Called directly, since these texts are blank and parsed() would record a failure on them.
    auto r = json::splice_into(c.before, v, c.last, "f");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.after) << '"' << c.before << '"';
  }
  // A root that was no object at all is written anew in its place.
  EXPECT_EQ(splice("null\n", [](Json& r) { r = {{"a", 1}}; }), "{\n  \"a\": 1\n}\n");
}

TEST(JsonSplice, TextThatCannotBeSplicedExactlyIsRefusedNotWrittenAnew) {
  // "nul" does not parse, so the call fails with an error naming the path instead of writing the
  // file anew.
  auto r = json::splice_into("nul", Json{{"a", 1}}, json::LastLineFeed::always, "/h/f.json");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "/h/f.json: 사용자가 적은 값을 한 글자도 바꾸지 않고는 kelto의 항목을 고칠 수 없어 손대지 않았습니다. "
            "파일이 올바른 JSON인지 확인한 뒤 다시 해 주세요.");
}

// An entry whose keys the user sorted (`jq -S`) is the same entry: its one
// changed member is written in its place, and nothing else in the file,
// numbers nlohmann would spell anew included, changes.
TEST(JsonSplice, MembersInAnotherKeyOrderAreChangedInPlace) {
  // The keys are sorted and "x" repeats. Because the edit never reaches "x", the repeat does not
  // block the splice.
  const std::string sorted =
      "{\n  \"big\": 123456789012345678901234567890,\n  \"e\": 1E5,\n  \"hooks\": {\n    \"Stop\": [\n      {\n"
      "        \"hooks\": [\n          {\n            \"command\": \"old # kelto\",\n            \"timeout\": 5,\n"
      "            \"type\": \"command\"\n          }\n        ]\n      }\n    ]\n  },\n  \"x\": 1,\n  \"x\": 2\n}\n";
  Json v = parsed(sorted);
  // The entry as kelto makes it: its own key order.
  v["hooks"]["Stop"][0]["hooks"][0] = Json::parse(R"({"type":"command","command":"new # kelto","timeout":5})");
  auto r = json::splice_into(sorted, v, json::LastLineFeed::as_before, "f");
  ASSERT_TRUE(r.ok()) << r.error();
  std::string want = sorted;
  // The expected text differs only in the three letters "old" becoming "new" inside the command
  // string.
  want.replace(want.find("old # kelto"), 3, "new");
  EXPECT_EQ(*r, want);

  // A whole object the caller rebuilt in another order keeps its bytes.
  const std::string one_line = "{\"b\":1E5,\"a\":[1.50]}";
  // The value equals the text's but lists its keys in another order, and the output is still the
  // original bytes.
  r = json::splice_into(one_line, Json::parse(R"({"a":[1.50],"b":1E5})"), json::LastLineFeed::as_before, "f");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, one_line);
}

TEST(JsonSplice, AnEmptyContainerKeepsItsSpellingThroughAnAddAndATakeOut) {
  // The fourth text nests an empty object with spread-out spacing, and it is only checked for
  // coming back unchanged.
  for (const std::string text : {"{ }", "{\n}\n", "{\r\n}\r\n", "{\"a\": {\n  }, \"b\": 1}"}) {
    const Json before = parsed(text);
    // Unchanged: its own bytes.
    EXPECT_EQ(splice(text, [](Json&) {}), text);
    if (text.find("\"a\"") != std::string::npos) continue;
    const std::string added = splice(text, [](Json& v) { v["hooks"] = {{"Stop", Json::array({kGroup})}}; });
    // Splicing the original value back into the text with hooks added should take the hooks member
    // out again.
    auto back = json::splice_into(added, before, json::LastLineFeed::as_before, "f");
    ASSERT_TRUE(back.ok());
    // Only the texts with a line feed must come back byte for byte; "{ }" is not checked here.
    if (text.find('\n') != std::string::npos) {
      EXPECT_EQ(*back, text) << added;
    }
  }
}
