#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include "shared/json.h"
#include "shared/json_depth.h"
#include "shared/text.h"

using namespace kelto;

TEST(Json, StrictParseRejectsRepeatedKeysAtAnyDepth) {
  EXPECT_TRUE(json::parse_strict(R"({"a":1,"b":{"a":2}})").ok());
  auto top = json::parse_strict(R"({"a":1,"a":2})");
  ASSERT_FALSE(top.ok());
  EXPECT_NE(top.error().find("duplicate"), std::string::npos);
  EXPECT_FALSE(json::parse_strict(R"({"x":[{"k":1,"k":1}]})").ok());
  EXPECT_FALSE(json::parse_strict(R"({"a":1} x)").ok());
  EXPECT_FALSE(json::parse_strict("{\"a\":\"\xff\"}").ok());
  EXPECT_TRUE(json::parse_strict("  {\"a\":1}  \n").ok());
}

TEST(Json, StrictParseKeepsOrder) {
  auto v = json::parse_strict(R"({"z":1,"a":{"y":2,"b":3}})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(json::dump_compact(*v), R"({"z":1,"a":{"y":2,"b":3}})");
}

TEST(Json, WritersReplaceInvalidUtf8AndIndentByTwo) {
  json::Json v = json::Json::object();
  v["s"] = std::string("a\xff");
  v["n"] = 0.1;
  v["e"] = json::Json::object();
  v["l"] = json::Json::array({1, "한"});
  EXPECT_EQ(json::dump_compact(v), "{\"s\":\"a\xEF\xBF\xBD\",\"n\":0.1,\"e\":{},\"l\":[1,\"한\"]}");
  EXPECT_EQ(json::dump_pretty(v),
            "{\n  \"s\": \"a\xEF\xBF\xBD\",\n  \"n\": 0.1,\n  \"e\": {},\n  \"l\": [\n    1,\n    \"한\"\n  ]\n}");
}

// The compact writer is ours, for speed; what it writes must stay byte for
// byte what nlohmann writes, since every stored file and answer is made by it.
TEST(Json, CompactWriterMatchesNlohmannByteForByte) {
  auto theirs = [](const json::Json& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
  const std::vector<std::string> texts = {
      "", "plain", "한국어 텍스트", "quote \" backslash \\ slash /", "\b\f\n\r\t", std::string("nul\0in", 6),
      "\x01\x1f\x7f", "emoji 😀 and \xe2\x80\xa8 line sep",
      // Not UTF-8: lone and cut sequences, overlongs, surrogates, past U+10FFFF.
      "a\xff", "\xc3", "\xe2\x82", "ok\xf0\x9f\x98", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x80\x80x",
      "\xe2\x28\xa1", "mixed \"\xff\n\xc3\xa9",
  };
  for (const auto& t : texts) {
    json::Json v = json::Json::object();
    v[t] = t;
    v["list"] = json::Json::array({t, json::Json::object(), json::Json::array()});
    EXPECT_EQ(json::dump_compact(v), theirs(v)) << t;
  }
  const std::vector<double> numbers = {0.0, -0.0, 0.1, 1.0, -1.5, 1e21, 1e-7, 123456789.125, 5e-324, 1.7976931348623157e308,
                                       std::nan(""), INFINITY, -INFINITY, 0.30000000000000004, 100.0, 2.5e-5};
  for (double d : numbers) EXPECT_EQ(json::dump_compact(json::Json(d)), theirs(json::Json(d))) << d;
  json::Json ints = json::Json::array({0, -1, INT64_MIN, INT64_MAX, UINT64_MAX, uint64_t{1} << 53, true, false, nullptr});
  EXPECT_EQ(json::dump_compact(ints), theirs(ints));

  // A random tree of every kind of value, nested.
  std::mt19937_64 rng(3);
  std::function<json::Json(int)> make = [&](int depth) -> json::Json {
    switch (depth > 4 ? rng() % 5 : rng() % 7) {
      case 0: return nullptr;
      case 1: return rng() % 2 == 0;
      case 2: return static_cast<int64_t>(rng()) >> (rng() % 64);
      case 3: return static_cast<double>(static_cast<int64_t>(rng())) / static_cast<double>(rng() % 100000 + 1);
      case 4: {
        std::string s;
        for (size_t i = rng() % 12; i > 0; --i) s += static_cast<char>(rng() % 256);
        return s;
      }
      case 5: {
        json::Json a = json::Json::array();
        for (size_t i = rng() % 5; i > 0; --i) a.push_back(make(depth + 1));
        return a;
      }
      default: {
        json::Json o = json::Json::object();
        for (size_t i = rng() % 5; i > 0; --i) o["k" + std::to_string(rng() % 50) + static_cast<char>(rng() % 256)] = make(depth + 1);
        return o;
      }
    }
  };
  for (int i = 0; i < 300; ++i) {
    json::Json v = make(0);
    ASSERT_EQ(json::dump_compact(v), theirs(v)) << "tree " << i;
  }
}

TEST(Json, IntegersAreExactlyTyped) {
  auto v = json::parse_strict(R"([1, -1, 1.0, 4294967296, 18446744073709551615, "1"])");
  ASSERT_TRUE(v.ok());
  const auto& a = *v;
  EXPECT_EQ(json::as_u64(a[0]), 1u);
  EXPECT_FALSE(json::as_u64(a[1]));
  EXPECT_EQ(json::as_i64(a[1]), -1);
  EXPECT_FALSE(json::as_u64(a[2]));
  EXPECT_FALSE(json::as_u32(a[3]));
  EXPECT_EQ(json::as_u64(a[4]), UINT64_MAX);
  EXPECT_FALSE(json::as_i64(a[4]));
  EXPECT_FALSE(json::as_u64(a[5]));
  EXPECT_EQ(json::as_number(a[2]), 1.0);
}

TEST(Json, OrderedParseErrorsGiveTheirPosition) {
  auto r = json::parse_ordered("{\n  \"a\": 1,\n}\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "syntax error while parsing object key - unexpected '}'; expected string literal at line 3 column 1");
  r = json::parse_ordered("{\"a\": 1, \"a\": 2}");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(json::dump_compact(*r), "{\"a\":2}");
}

TEST(Json, MemberReadersKeepDefaultsAndRefuseWrongTypes) {
  auto obj = json::parse_strict(R"({"s":"x","b":true,"n":null,"f":1.5,"u":7,"neg":-1,"num":3})");
  ASSERT_TRUE(obj.ok());
  std::string s = "default";
  EXPECT_TRUE(json::read_text(*obj, "missing", s));
  EXPECT_EQ(s, "default");
  EXPECT_TRUE(json::read_text(*obj, "s", s));
  EXPECT_EQ(s, "x");
  EXPECT_FALSE(json::read_text(*obj, "n", s));
  bool b = false;
  EXPECT_TRUE(json::read_bool(*obj, "b", b));
  EXPECT_TRUE(b);
  EXPECT_FALSE(json::read_bool(*obj, "num", b));
  std::optional<std::string> os = "kept";
  EXPECT_TRUE(json::read_opt_text(*obj, "missing", os));
  EXPECT_EQ(os, "kept");
  EXPECT_TRUE(json::read_opt_text(*obj, "n", os));
  EXPECT_FALSE(os.has_value());
  EXPECT_FALSE(json::read_opt_text(*obj, "num", os));
  std::optional<double> d;
  EXPECT_TRUE(json::read_opt_number(*obj, "u", d));
  EXPECT_EQ(d, 7.0);
  EXPECT_FALSE(json::read_opt_number(*obj, "s", d));
  std::optional<uint64_t> u;
  EXPECT_TRUE(json::read_opt_u64(*obj, "u", u));
  EXPECT_EQ(u, 7u);
  EXPECT_FALSE(json::read_opt_u64(*obj, "f", u));
  EXPECT_FALSE(json::read_opt_u64(*obj, "neg", u));
}

// nlohmann's reader takes a NUL byte for the end of its input: a value
// followed by NUL and anything must still fail as trailing text.
TEST(Json, ANulByteIsAStrayByteLikeAnyOther) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases{
      {"{\"a\":1}"s, true},
      {"{\"a\":1}\0junk"s, false},
      {"{\"a\":1}\0"s, false},
      {"{\"a\":1} \n\0"s, false},
      {"12\0"s, false},
      {"\0{\"a\":1}"s, false},
      {"{\"a\":\0 1}"s, false},
      {"{\"a\":\"x\0y\"}"s, false},
      {"{\"a\":\"x\\u0000y\"}"s, true},  // an escaped NUL inside a string is text
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::parse_strict(c.text).ok(), c.ok) << testing::PrintToString(c.text);
    EXPECT_EQ(json::parse_ordered(c.text).ok(), c.ok) << testing::PrintToString(c.text);
  }
  auto e = json::parse_ordered("{\"a\":1}\n \0junk"s);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error(), "syntax error while parsing value - unexpected NUL byte; expected end of input at line 2 column 2");
  EXPECT_FALSE(json::parse_strict("{\"a\":1}\0junk"s).ok());
}

// A parse error quotes the bytes read last; in a valid UTF-8 text they may
// stop inside a character. The message stays valid UTF-8 wherever the read
// stops, for both readers, and a text that was not UTF-8 gets replacements.
TEST(Json, ParseErrorsAreValidUtf8WhereverTheReadStops) {
  const std::string texts[] = {
      "{\"a\": 가나}",        // an invalid literal that begins inside a character
      "[1, 😀]",              // a four-byte character
      "{\"한\": tru한}",
      "[\"ok\", 가",
      "{\"a\": \xEA\xB0}",    // not UTF-8 at all
      "[\x80]",
  };
  for (const std::string& t : texts) {
    auto strict = json::parse_strict(t);
    auto ordered = json::parse_ordered(t);
    ASSERT_FALSE(strict.ok()) << t;
    ASSERT_FALSE(ordered.ok()) << t;
    EXPECT_TRUE(text::is_valid_utf8(strict.error())) << strict.error();
    EXPECT_TRUE(text::is_valid_utf8(ordered.error())) << ordered.error();
    EXPECT_NE(strict.error().find("syntax error"), std::string::npos) << strict.error();
  }
  // A character cut by the read is left out of the quote, not replaced.
  auto cut = json::parse_strict("{\"a\": 가}");
  ASSERT_FALSE(cut.ok());
  EXPECT_NE(cut.error().find("last read: '\"a\": '"), std::string::npos) << cut.error();
}

namespace {

// {"k0":0,"k1":1,...}, `n` members.
std::string members_text(size_t n, const std::string& last = "") {
  std::string out = "{";
  for (size_t i = 0; i < n; ++i) out += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  return out + last + "}";
}

}  // namespace

// Both readers looked each new key up among all the keys before it: an
// agent's answer with an extra member of 270,000 short keys cost minutes of
// CPU, a page call of 120,000 froze the window. The sizes below parse in
// well under a second; read that way they would outlast the test's timeout.
// What is checked is what the readers keep: every member in order, a
// repeated key refused or its last value in the place of its first, at the
// start and at the end of a big object, nested and deep.
TEST(Json, ObjectsOfAnyShapeReadInFullAndInOrder) {
  const size_t n = 270000;
  const std::string big = members_text(n);
  for (bool strict : {true, false}) {
    SCOPED_TRACE(strict ? "strict" : "ordered");
    auto parse = [&](const std::string& t) { return strict ? json::parse_strict(t) : json::parse_ordered(t); };
    auto v = parse(big);
    ASSERT_TRUE(v.ok()) << v.error();
    ASSERT_EQ(v->size(), n);
    size_t i = 0;
    for (const auto& [k, e] : v->items()) {
      ASSERT_EQ(k, "k" + std::to_string(i));
      ASSERT_EQ(e.get<size_t>(), i);
      ++i;
    }
    // Member lists of the big object and of its copy in an array, each
    // ending with a key it already holds.
    struct Case {
      const char* what;
      std::string text;
      std::string key;         // the repeated key
      std::string ordered;     // compact text the lenient reader keeps
    } cases[] = {
        {"first key again at the end", members_text(n, ",\"k0\":\"last\""), "k0", ""},
        {"a key from the middle again", members_text(n, ",\"k135000\":[]"), "k135000", ""},
        {"the same key written with an escape", members_text(20, ",\"\\u006b7\":7"), "k7", ""},
        {"a small object", R"({"b":1,"a":{"x":1},"c":2,"a":{"y":2}})", "a", R"({"b":1,"a":{"y":2},"c":2})"},
        {"inside an array", "{\"list\":[" + members_text(3, ",\"k1\":0") + "]}", "k1",
         R"({"list":[{"k0":0,"k1":0,"k2":2}]})"},
        {"empty keys", R"({"":1,"":2})", "", R"({"":2})"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      auto r = parse(c.text);
      if (strict) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "duplicate key `" + c.key + "`");
        continue;
      }
      ASSERT_TRUE(r.ok()) << r.error();
      if (!c.ordered.empty()) {
        EXPECT_EQ(json::dump_compact(*r), c.ordered);
      }
      // The big objects: as many members as before, the last value in the
      // first one's place.
      if (c.text.size() > 1000) {
        EXPECT_EQ(r->size(), n);
        EXPECT_EQ(r->items().begin().key(), "k0");
        EXPECT_EQ(json::dump_compact((*r)[c.key]), c.key == "k0" ? "\"last\"" : "[]");
      }
    }
    // Deep: as deep as the readers go, objects and arrays in turn, one
    // member each.
    std::string deep;
    for (size_t d = 0; d < json::kMaxDepth / 2; ++d) deep += "{\"k\":[";
    deep += "1";
    for (size_t d = 0; d < json::kMaxDepth / 2; ++d) deep += "]}";
    auto d = parse(deep);
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_EQ(json::dump_compact(*d), deep);
  }
}

// Whatever takes a tree after a read (a copy, a dump, a record reader)
// walks it by recursion: some 80,000 levels overflowed the stack. The
// readers refuse nesting past their bound as they read, with where it is.
TEST(Json, NestingPastTheBoundIsRefusedWhereItIs) {
  auto nested = [](size_t levels, const std::string& open = "[", const std::string& close = "]") {
    std::string t;
    for (size_t i = 0; i < levels; ++i) t += open;
    for (size_t i = 0; i < levels; ++i) t += close;
    return t;
  };
  struct Case {
    const char* what;
    std::string text;
    size_t max_depth;
    std::string error;  // empty: read
  };
  const std::vector<Case> cases = {
      {"at the bound", nested(64), 64, ""},
      {"one past it", nested(65), 64, "nesting deeper than 64 levels at line 1 column 65"},
      {"objects count as arrays do", "{\"a\":{\"b\":{}}}", 2, "nesting deeper than 2 levels at line 1 column 11"},
      {"brackets in texts do not count, escaped quotes neither",
       R"({"a":"[[[\"{{{","b":[["]]"]]})", 3, ""},
      {"a later line, its column in bytes",
       "[\n \"한\\\"[\",\n  \"한\", [[[]]]]", 3, "nesting deeper than 3 levels at line 3 column 12"},
      {"the default bound", nested(json::kMaxDepth), json::kMaxDepth, ""},
      {"300,000 levels", nested(300000), json::kMaxDepth,
       "nesting deeper than 1024 levels at line 1 column 1025"},
      {"300,000 levels of objects", nested(150000, "{\"k\":[", "]}"), json::kMaxDepth,
       "nesting deeper than 1024 levels at line 1 column 3073"},
  };
  for (bool strict : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(strict ? "strict: " : "ordered: ") + c.what);
      auto r = strict ? json::parse_strict(c.text, c.max_depth) : json::parse_ordered(c.text, c.max_depth);
      if (c.error.empty()) {
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(json::dump_compact(*r), json::dump_compact(json::Json::parse(c.text)));
        continue;
      }
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
      EXPECT_TRUE(json::is_too_deep(r.error()));
    }
  }
  // Other faults are not taken for depth.
  EXPECT_FALSE(json::is_too_deep(json::parse_strict("[1,]").error()));
}

// An object is built with room for its members, no more: room for 16 in
// each of a text's one-member objects took six times the memory of
// nlohmann's own tree (bench_object_memory measures it).
TEST(Json, ObjectsAreBuiltWithRoomForTheirMembersOnly) {
  std::string many = "[";
  for (int i = 0; i < 1000; ++i) many += i ? R"(,{"a":0})" : R"({"a":0})";
  many += "]";
  const std::string big = members_text(100);
  const std::string repeated = R"({"a":1,"b":2,"a":3})";
  const std::string big_repeated = members_text(100, R"(,"k5":0,"k7":0)");
  for (bool strict : {true, false}) {
    SCOPED_TRACE(strict ? "strict" : "ordered");
    auto parse = [&](const std::string& t) { return strict ? json::parse_strict(t) : json::parse_ordered(t); };
    auto room = [](const json::Json& o) { return o.get_ref<const json::Json::object_t&>().capacity(); };
    auto v = parse(many);
    ASSERT_TRUE(v.ok()) << v.error();
    for (const json::Json& o : *v) ASSERT_EQ(room(o), 1u);
    auto b = parse(big);
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(room(*b), 100u);
    if (strict) continue;
    EXPECT_EQ(room(*parse(repeated)), 2u);
    auto br = parse(big_repeated);
    ASSERT_EQ(br->size(), 100u);
    EXPECT_EQ(room(*br), 100u);
  }
}

// The readers build their own trees; for the lenient one, what it keeps of
// any text must be what nlohmann's own reader keeps, repeated keys and all.
TEST(Json, OrderedReaderKeepsWhatNlohmannKeeps) {
  std::mt19937_64 rng(11);
  std::function<std::string(int)> make = [&](int depth) -> std::string {
    switch (depth > 3 ? rng() % 4 : rng() % 6) {
      case 0: return "null";
      case 1: return std::to_string(static_cast<int64_t>(rng()) >> (rng() % 64));
      case 2: return "1.5e" + std::to_string(static_cast<int>(rng() % 40) - 20);
      case 3: return "\"s" + std::to_string(rng() % 100) + "\"";
      case 4: {
        std::string a = "[";
        for (size_t i = rng() % 6; i > 0; --i) a += (a.size() > 1 ? "," : "") + make(depth + 1);
        return a + "]";
      }
      default: {
        // Few distinct keys, so that keys repeat; sometimes past the point
        // where keys are hashed.
        std::string o = "{";
        const size_t count = rng() % 4 == 0 ? 40 : rng() % 6;
        for (size_t i = count; i > 0; --i)
          o += (o.size() > 1 ? ",\"k" : "\"k") + std::to_string(rng() % (count + 1)) + "\":" + make(depth + 1);
        return o + "}";
      }
    }
  };
  for (int i = 0; i < 400; ++i) {
    const std::string text = make(0);
    auto ours = json::parse_ordered(text);
    ASSERT_TRUE(ours.ok()) << text;
    const json::Json theirs = json::Json::parse(text);
    ASSERT_EQ(json::dump_compact(*ours), json::dump_compact(theirs)) << text;
    auto strict = json::parse_strict(text);
    // The strict reader agrees wherever no key repeats.
    if (strict) {
      ASSERT_EQ(json::dump_compact(*strict), json::dump_compact(theirs)) << text;
    }
  }
}
