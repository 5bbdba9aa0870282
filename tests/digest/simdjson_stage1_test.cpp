// The skim of long lines reaches into simdjson's internal interface in one
// place (digest/simdjson_stage1.h). When another simdjson version changes
// what that interface gives, these fail, rather than the reader quietly
// parsing every long line whole again.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "digest/digest.h"
#include "digest/jsonl_skim.h"
#include "digest/simdjson_stage1.h"
#include "support.h"

using namespace kelto;
namespace fs = std::filesystem;

namespace {

std::optional<std::vector<uint32_t>> structurals_of(simdjson::dom::parser& parser, const std::string& doc) {
  std::string padded = doc + std::string(simdjson::SIMDJSON_PADDING, ' ');
  auto s = jsonl::stage1_structurals(parser, reinterpret_cast<const uint8_t*>(padded.data()), doc.size());
  if (!s) return std::nullopt;
  return std::vector<uint32_t>(s->begin(), s->end());
}

}  // namespace

TEST(Stage1Adapter, GivesEachStructuralAndTheStartOfEachValue) {
  simdjson::dom::parser parser;
  ASSERT_EQ(parser.allocate(4096), simdjson::SUCCESS);
  // Offsets:   0         1         2         3
  //            0123456789012345678901234567890123456
  const std::string doc = R"({"a":[1,"x\"y"],"b":{"c":null}} )";
  auto got = structurals_of(parser, doc);
  ASSERT_TRUE(got) << "stage 1 refused a valid document";
  EXPECT_EQ(*got, (std::vector<uint32_t>{0, 1, 4, 5, 6, 7, 8, 14, 15, 16, 19, 20, 21, 24, 25, 29, 30}));
}

TEST(Stage1Adapter, RefusesWhatStageOneRefuses) {
  simdjson::dom::parser parser;
  ASSERT_EQ(parser.allocate(4096), simdjson::SUCCESS);
  for (const std::string& doc : {std::string("{\"a\":\"\xff\"}"), std::string("{\"a\":\"open}")}) {
    SCOPED_TRACE(doc);
    EXPECT_FALSE(structurals_of(parser, doc));
  }
  // Longer than the parser has room for.
  EXPECT_FALSE(structurals_of(parser, "[\"" + std::string(5000, 'a') + "\"]"));
}

// The reader answers a long line from its skim, not from the whole parse it
// falls back to.
TEST(Stage1Adapter, TheReaderSkimsALongLine) {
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
