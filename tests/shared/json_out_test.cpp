// The direct writer gives the bytes dump_compact gives for the same value,
// whatever the value holds: the report files are written by it and must
// stay what the tree writer made of them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "shared/json.h"
#include "shared/json_out.h"

using namespace kelto;

namespace {

// The same walk through both sinks: the text one's bytes, and the tree's
// dumped by nlohmann's own writer (dump_compact writes through TextOut, so
// it would only check the text sink against itself).
// `indent`: the two-space form, against the tree's.
template <class F>
std::pair<std::string, std::string> both(F write, int indent = 0) {
  std::string text;
  json::TextOut t(text, indent);
  write(t);
  json::TreeOut tree;
  write(tree);
  return {text, tree.take().dump(indent ? indent : -1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

const std::vector<std::string> kHostileTexts = {
    "",
    "plain",
    "한글 텍스트",
    "quote \" backslash \\ slash /",
    "\b\f\n\r\t",
    std::string("nul \0 inside", 12),
    "\x01\x1f\x7f",
    "emoji 😀 and U+FFFF \xef\xbf\xbf",
    "cut at the end \xed\x95",      // a three-byte sequence missing its last byte
    "lone continuation \x80 here",  //
    "overlong \xc0\xaf slash",      //
    "surrogate \xed\xa0\x80 half",  //
    "past U+10FFFF \xf4\x90\x80\x80",
    "\xff",
    "bad then good \xe2\x28\xa1 \xe2\x82\xac",
};

}  // namespace

TEST(JsonOut, HostileTextsAsValuesAndKeysMatchTheTreeWriter) {
  for (const std::string& s : kHostileTexts) {
    auto [text, tree] = both([&](auto& o) {
      o.begin_object();
      o.key(s);
      o.value(s);
      o.key("list");
      o.begin_array();
      o.value(s);
      o.value(s);
      o.end_array();
      o.end_object();
    });
    EXPECT_EQ(text, tree) << s;
  }
}

// The writer looks at long texts sixteen bytes at a time: each hostile
// text at every place in and across those blocks, and at the very end.
TEST(JsonOut, HostileTextsAtEveryPlaceOfALongTextMatchTheTreeWriter) {
  const std::string plain(40, 'a');
  for (const std::string& s : kHostileTexts) {
    for (size_t at = 0; at <= plain.size(); ++at) {
      const std::string text = plain.substr(0, at) + s + plain.substr(at);
      auto [ours, tree] = both([&](auto& o) { o.value(text); });
      EXPECT_EQ(ours, tree) << s << " at " << at;
      const std::string tail = plain.substr(0, at) + s;
      auto [ours_tail, tree_tail] = both([&](auto& o) { o.value(tail); });
      EXPECT_EQ(ours_tail, tree_tail) << s << " ending at " << at;
    }
  }
}

TEST(JsonOut, NumbersMatchTheTreeWriter) {
  const std::vector<double> doubles = {0.0,
                                       -0.0,
                                       1.0,
                                       0.1,
                                       -2.5,
                                       1e21,
                                       1e300,
                                       123456789.125,
                                       5e-324,
                                       std::numeric_limits<double>::max(),
                                       std::numeric_limits<double>::quiet_NaN(),
                                       std::numeric_limits<double>::infinity(),
                                       -std::numeric_limits<double>::infinity()};
  for (double d : doubles) {
    auto [text, tree] = both([&](auto& o) {
      o.begin_array();
      o.value(d);
      o.end_array();
    });
    EXPECT_EQ(text, tree) << d;
  }
  auto [text, tree] = both([](auto& o) {
    o.begin_array();
    o.value(uint64_t{0});
    o.value(std::numeric_limits<uint64_t>::max());
    o.value(std::numeric_limits<int64_t>::min());
    o.value(uint32_t{4294967295u});
    o.value(-1);
    o.value(true);
    o.value(false);
    o.value(nullptr);
    o.end_array();
  });
  EXPECT_EQ(text, tree);
  EXPECT_EQ(text, "[0,18446744073709551615,-9223372036854775808,4294967295,-1,true,false,null]");
}

TEST(JsonOut, EmptyAndNestedContainersTakeCommasWhereTheTreeDoes) {
  auto [text, tree] = both([](auto& o) {
    o.begin_object();
    o.key("a");
    o.begin_object();
    o.end_object();
    o.key("b");
    o.begin_array();
    o.begin_array();
    o.end_array();
    o.begin_object();
    o.key("x");
    o.value("y");
    o.end_object();
    o.begin_array();
    o.value(1);
    o.end_array();
    o.end_array();
    o.key("c");
    o.value(nullptr);
    o.end_object();
  });
  EXPECT_EQ(text, tree);
  EXPECT_EQ(text, R"({"a":{},"b":[[],{"x":"y"},[1]],"c":null})");
}

// The two-space form (mirror.json's): a line for each member and element,
// an empty container kept on its line, texts escaped as in the compact one.
TEST(JsonOut, IndentedTextMatchesThePrettyTreeWriter) {
  auto walk = [](const std::string& s) {
    return [s](auto& o) {
      o.begin_object();
      o.key("a");
      o.begin_object();
      o.end_object();
      o.key(s);
      o.begin_array();
      o.begin_array();
      o.end_array();
      o.begin_object();
      o.key("x");
      o.begin_object();
      o.key(s);
      o.value(s);
      o.key("n");
      o.value(uint64_t{17});
      o.end_object();
      o.end_object();
      o.value(nullptr);
      o.end_array();
      o.key("c");
      o.value(nullptr);
      o.end_object();
    };
  };
  for (const std::string& s : kHostileTexts) {
    auto [text, tree] = both(walk(s), 2);
    EXPECT_EQ(text, tree) << s;
  }
  auto [text, tree] = both(walk("b"), 2);
  EXPECT_EQ(text, tree);
  EXPECT_EQ(text,
            "{\n  \"a\": {},\n  \"b\": [\n    [],\n    {\n      \"x\": {\n        \"b\": \"b\",\n"
            "        \"n\": 17\n      }\n    },\n    null\n  ],\n  \"c\": null\n}");
  auto [top, top_tree] = both([](auto& o) { o.value("top"); }, 2);
  EXPECT_EQ(top, top_tree);
  auto [empty, empty_tree] = both(
      [](auto& o) {
        o.begin_array();
        o.end_array();
      },
      2);
  EXPECT_EQ(empty, empty_tree);
}

// The tree sink makes each object once its members are known; a member
// written twice still keeps its first place and its last value, as an
// ordered object's own insertion does.
TEST(JsonOut, TreeKeepsMemberOrderAndOnePlaceForARepeatedKey) {
  json::TreeOut tree;
  tree.begin_object();
  tree.key("z");
  tree.value(1);
  tree.key("big");
  tree.begin_array();
  for (int i = 0; i < 100; ++i) tree.value(i);
  tree.end_array();
  tree.key("a");
  tree.begin_object();
  tree.key("x");
  tree.value("y");
  tree.end_object();
  tree.key("z");
  tree.value(3);
  tree.end_object();
  json::Json v = tree.take();
  ASSERT_TRUE(v.is_object());
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v.begin().key(), "z");
  EXPECT_EQ(v["z"], 3);
  EXPECT_EQ(v["big"].size(), 100u);
  EXPECT_EQ(v["a"]["x"], "y");
}
