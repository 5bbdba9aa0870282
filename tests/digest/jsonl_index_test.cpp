// Where the tokens of a long line stand (digest/jsonl_index.h): the offsets
// the skim walks, and the lines it leaves to the DOM parser, whichever way
// the processor walks strings.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "digest/digest.h"
#include "digest/jsonl_index.h"
#include "digest/jsonl_skim.h"
#include "support.h"

using namespace kelto;
namespace fs = std::filesystem;

namespace {

constexpr jsonl::StringScan kWays[] = {jsonl::StringScan::widest, jsonl::StringScan::sse2, jsonl::StringScan::bytes};

std::optional<std::vector<uint32_t>> structurals_of(const std::string& doc, jsonl::StringScan way) {
  const std::string padded = doc + std::string(64, ' ');
  std::vector<uint32_t> out;
  jsonl::string_scan = way;
  const bool ok = jsonl::index_line(std::string_view(padded.data(), doc.size()), out);
  jsonl::string_scan = jsonl::StringScan::widest;
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace

TEST(LineIndex, GivesEachStructuralAndTheStartOfEachValue) {
  // Offsets:   0         1         2         3
  //            0123456789012345678901234567890123456
  const std::string doc = R"({"a":[1,"x\"y"],"b":{"c":null}} )";
  // A long string and its repeat, compared rather than walked again.
  const std::string text(600, 'x');
  const std::string twice = "{\"a\":\"" + text + "\",\"b\":\"" + text + "\"}";
  for (auto way : kWays) {
    SCOPED_TRACE(static_cast<int>(way));
    auto got = structurals_of(doc, way);
    ASSERT_TRUE(got) << "a valid document refused";
    EXPECT_EQ(*got, (std::vector<uint32_t>{0, 1, 4, 5, 6, 7, 8, 14, 15, 16, 19, 20, 21, 24, 25, 29, 30}));
    auto both = structurals_of(twice, way);
    ASSERT_TRUE(both);
    EXPECT_EQ(*both, (std::vector<uint32_t>{0, 1, 4, 5, 607, 608, 611, 612, 1214}));
  }
}

TEST(LineIndex, RefusesWhatTheParserRefuses) {
  const std::string text(600, 'x');
  for (const std::string& doc : {
           std::string("{\"a\":\"\xff\"}"),                          // not UTF-8
           std::string("{\"a\":\"\xed\xa0\x80\"}"),                  // an encoded surrogate
           std::string("{\"a\":\"open}"),                            // a string that does not close
           std::string("{\"a\":\"tab\there\"}"),                     // a raw control character
           std::string("{\"a\":\"\\x41\"}"),                         // an escape the parser refuses
           std::string("{\"a\":\"\\u12\"}"),                         // a \u escape cut short
           std::string("{\"a\":\xc3\xa9}"),                          // bytes past ASCII outside a string
           std::string("{\"a\":1\"b\"}"),                            // a value run into the next
           std::string("{\"a\":\"b\"1}"),
           std::string("{\"a\":\v1}"),                               // not JSON's whitespace
           "{\"a\":\"" + text + "\",\"b\":\"" + text + "\xff\"}",    // a repeat that goes on past the first
           "{\"a\":\"" + text + "\",\"b\":\"" + text + "\\q\"}",
       }) {
    for (auto way : kWays) {
      SCOPED_TRACE(doc.substr(0, 40) + " / " + std::to_string(static_cast<int>(way)));
      EXPECT_FALSE(structurals_of(doc, way));
    }
  }
}

// The reader answers a long line from its skim, not from the whole parse it
// falls back to.
TEST(LineIndex, TheReaderSkimsALongLine) {
  const fs::path file = test::scratch_dir() / "long.jsonl";
  {
    std::ofstream out(file, std::ios::binary);
    out << R"({"type":"user","message":{"content":")" << std::string(10000, 'x') << R"("},"n":1})" << "\n";
  }
  static constexpr jsonl::Member kMembers[] = {{"type", &jsonl::kWhole}};
  static constexpr jsonl::Shape kShape{jsonl::Shape::Kind::object, kMembers};
  JsonlReader reader;
  ASSERT_TRUE(reader.open(file));
  auto line = reader.next_line();
  ASSERT_TRUE(line);
  simdjson::dom::object obj;
  ASSERT_FALSE(reader.parse_kept(*line, kShape).get_object().get(obj));
  EXPECT_EQ(reader.skimmed(), 1u);
  EXPECT_EQ(obj.size(), 1u);
}
