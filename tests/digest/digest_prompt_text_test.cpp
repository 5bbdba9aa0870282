#include <gtest/gtest.h>

#include "digest/digest.h"

using namespace kelto;

TEST(PromptText, StringsAndTextBlocks) {
  struct Case {
    const char* content;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"("  fix the build \n")", "fix the build"},
      {R"([{"type":"text","text":"a"},{"type":"image"},{"type":"input_text","text":"b"}])", "a\nb"},
      {R"([{"type":"text","text":5},{"type":"tool_result","text":"x"},{"type":"text","text":"y"}])", "y"},
      {R"([{"type":"text","text":" "}])", std::nullopt},
      {R"([])", std::nullopt},
      {R"("<command-name>/clear</command-name>")", std::nullopt},
      {R"("  <system-reminder>")", std::nullopt},
      {R"("Caveat: the messages below")", std::nullopt},
      {R"("a Caveat: inside")", "a Caveat: inside"},
      {R"({"text":"x"})", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const auto& c : cases) {
    simdjson::dom::parser parser;
    simdjson::dom::element root = parser.parse(simdjson::padded_string(std::string_view(c.content))).value();
    EXPECT_EQ(extract_prompt_text(root), c.want) << c.content;
  }
}
