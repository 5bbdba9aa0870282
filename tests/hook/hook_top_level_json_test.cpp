// The hook's own JSON scan must judge every input exactly as a full JSON
// parser does, and pick the same top-level strings.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <random>

#include <nlohmann/json.hpp>

#include "top_level_json.h"

using kelto::hook::scan_top_level;
using kelto::hook::TopLevel;

namespace {

// What a DOM parser makes of the top level: last key wins.
std::map<std::string, std::string> dom_strings(const nlohmann::json& v) {
  std::map<std::string, std::string> m;
  // Only ever called on a parsed object, since it.key() is used; a DOM parser keeps the later
  // value for a repeated key.
  for (auto it = v.begin(); it != v.end(); ++it)
    if (it->is_string()) m[it.key()] = it->get<std::string>();
  return m;
}

// Replays the scanned members in order: a string value sets the key, a non-string one erases it.
// For {"a":"s","a":1} the map ends empty, matching dom_strings, where "a" is 1 and not a string.
std::map<std::string, std::string> scan_strings(const TopLevel& t) {
  std::map<std::string, std::string> m;
  for (const auto& [k, v] : t.members) {
    if (v)
      m[k] = *v;
    else
      m.erase(k);
  }
  return m;
}

// On agreement over an accepted input, the helper checks three things: whether the top level is an
// object, its string members, and its count of distinct keys.
void expect_same_judgement(const std::string& in) {
  TopLevel t;
  bool ours = scan_top_level(in, &t);
  bool theirs = nlohmann::json::accept(in);
  // This is the one tolerated disagreement: the scan accepts, the parser refuses, and parse must
  // then throw out_of_range about number overflow (e.g. {"a":1e5000}). Any other exception falls
  // through to the ASSERT below and fails.
  if (ours && !theirs) {
    // A number beyond a double's range is still valid JSON; that parser
    // refuses it, the scan does not.
    try {
      auto parsed = nlohmann::json::parse(in);
      (void)parsed;
    } catch (const nlohmann::json::out_of_range& e) {
      EXPECT_NE(std::string(e.what()).find("number overflow"), std::string::npos) << in;
      return;
    } catch (...) {
    }
  }
  // This must hold before parse is called, because parse throws on input neither side accepts.
  ASSERT_EQ(ours, theirs) << "input: " << in;
  if (!ours) return;
  auto dom = nlohmann::json::parse(in);
  EXPECT_EQ(t.is_object, dom.is_object()) << in;
  if (dom.is_object()) {
    EXPECT_EQ(scan_strings(t), dom_strings(dom)) << in;
    // A DOM collapses repeated keys, so the distinct scanned keys must equal its size:
    // {"a":1,"a":"s"} gives one key on both sides.
    std::set<std::string> keys;
    for (const auto& m : t.members) keys.insert(m.first);
    EXPECT_EQ(keys.size(), dom.size()) << in;
  }
}

}  // namespace

TEST(HookJsonScan, AgreesWithAFullParserOnHandPickedInputs) {
  // The cases cover the number grammar, cut-off literals, trailing commas, escapes with paired and
  // lone surrogates, raw control characters, stray bytes, a BOM, empty input, repeated keys and
  // out-of-range numbers.
  const char* cases[] = {
      "{}", "[]", "null", "0", "-0", "-", "01", "1.", "1.5e", "1e+5", "-1.25E-3", "\"x\"", "true", "tru", "nul",
      "{\"a\":1,}", "[1,]", "{\"a\" 1}", "{\"a\":1 \"b\":2}", "{,}", "{\"a\":{\"b\":[1,{\"c\":\"d\"}]}}",
      "{\"a\":\"\\u00e9\\ud83d\\ude00\\n\\t\\\"\\\\\\/\\b\\f\\r\"}", "{\"a\":\"\\ud83d\"}", "{\"a\":\"\\ude00\"}",
      "{\"a\":\"\\ud83dx\"}", "{\"a\":\"\\x\"}", "{\"a\":\"\\u12\"}", "{\"a\":\"tab\there\"}", "{\"a\":\"\xff\"}",
      "{\"a\":\"\xed\xa0\x80\"}", "{\"a\":\"한글 é\"}", "  {\"a\":\"b\"}  \n", "{\"a\":\"b\"} x", "{\"a\":\"b\"}{}",
      "\xEF\xBB\xBF{\"a\":\"b\"}", "", "   ", "{\"a\":1,\"a\":\"s\"}", "{\"a\":\"s\",\"a\":1}", "{\"a\":\"s\",\"a\":\"t\"}",
      "[{\"a\":\"b\"}]", "{\"k\":[\"x\"]}", "{\"k\":{}}", "{\"\":\"empty key\"}", "{\"a\":-}", "{\"a\":+1}",
      "{\"a\":.5}", "{\"a\":NaN}", "{\"a\":1e5000}", "{\"a\":123456789012345678901234567890}",
  };
  for (const char* c : cases) expect_same_judgement(c);
}

TEST(HookJsonScan, AgreesWithAFullParserOnMutatedInputs) {
  const std::string seeds[] = {
      R"({"session_id":"s1","cwd":"/w/p","tool_input":{"command":"ls -la","n":[1,2.5,-3e2,true,false,null]},"hook_event_name":"PreToolUse"})",
      R"({"a":"\u00e9\n","b":{"c":["d",{"e":"f"}]},"g":"한"})",
      R"([1,{"a":"b"},"c",[[]],{}])",
  };
  // Structural characters, digits, the letters of true/false/null, a control byte and non-ASCII
  // bytes let an edit hit every kind of token.
  const std::string alphabet = "{}[]\",:\\ 0123456789.-+eEtrufalsn\x01\x7f\xc3\xa9\xff/u";
  // A fixed seed makes a failing mutated input appear again on every run.
  std::mt19937 rng(12345);
  for (const auto& seed : seeds) {
    for (int round = 0; round < 3000; ++round) {
      std::string s = seed;
      int edits = 1 + static_cast<int>(rng() % 3);
      // Guarding against an empty string avoids a modulo by zero once erasures have removed every
      // byte.
      for (int e = 0; e < edits && !s.empty(); ++e) {
        size_t at = rng() % s.size();
        switch (rng() % 3) {
          case 0: s.erase(at, 1); break;
          case 1: s.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
          default: s[at] = alphabet[rng() % alphabet.size()]; break;
        }
      }
      expect_same_judgement(s);
      // The ASSERT in the helper only returns from the helper, so this check stops the test at the
      // first disagreement instead of running all 9000 rounds.
      if (HasFatalFailure()) return;
    }
  }
}

TEST(HookJsonScan, DeepNestingNeitherCrashesNorRecurses) {
  // The input is 2^20 = 1,048,576 opening brackets followed by as many closing ones; a recursive
  // scan would exhaust the stack here.
  std::string deep(1 << 20, '[');
  deep += std::string(1 << 20, ']');
  TopLevel t;
  EXPECT_TRUE(scan_top_level(deep, &t));
  // Dropping the final ']' leaves one array unclosed, so the scan must reject the input.
  EXPECT_FALSE(scan_top_level(deep.substr(0, deep.size() - 1), &t));
}
