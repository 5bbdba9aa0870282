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
      // Whatever a text begins with, it is the user's: the line readers
      // tell the clients' own lines by their kind.
      {R"("<div class=nav> is misaligned")", "<div class=nav> is misaligned"},
      {R"("Caveat: the messages below")", "Caveat: the messages below"},
      // A long paste shows by what was pasted, with the words typed around it.
      {R"("\n\n<pasted_content id=\"5c3f\">\nline 1\nline 2\n</pasted_content id=\"5c3f\">\n\n and more")",
       "line 1\nline 2\n\n and more"},
      {R"("see <pasted_content id=\"a\">\nx\n</pasted_content>")", "see x"},
      {R"("<pasted_content id=\"a\">\n</pasted_content>")", std::nullopt},
      {R"({"text":"x"})", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const auto& c : cases) {
    simdjson::dom::parser parser;
    simdjson::dom::element root = parser.parse(simdjson::padded_string(std::string_view(c.content))).value();
    EXPECT_EQ(extract_prompt_text(root), c.want) << c.content;
  }
}
