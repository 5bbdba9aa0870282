// kelto's own status line: model labels, percentages and the parts shown.
#include <gtest/gtest.h>

#include "shared/json.h"
#include "status_text.h"

using namespace kelto;
using hook::model_label;
using hook::status_text;

namespace {

// An invalid text records a failure but still returns a default Json, so the remaining checks of
// the case run.
json::Json parse(const std::string& text) {
  auto v = json::parse_ordered(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Json();
}

Live with_limits(std::optional<Window> five, std::optional<Window> week) {
  Live l;
  // The third window is set at 99%, yet no expected text below shows it, so status_text reports
  // only the five-hour and weekly windows; the at value of 1 has no effect on the text.
  l.limits = Limits{five, week, Window{99, std::nullopt}, 1};
  return l;
}

}  // namespace

TEST(StatusText, ModelLabels) {
  struct Case {
    std::string id, label;
  } cases[] = {
      {"claude-opus-4-7[1m]", "opus 4.7"},
      {"claude-sonnet-4-5-20250929", "sonnet 4.5"},
      {"claude-3-5-haiku-20241022", "3 5.haiku"},
      {"claude-opus", "opus"},
      {"  Claude-Opus-4 \t", "opus 4"},
      {"claude-20250514", "claude-20250514"},
      {"CLAUDE-20250514", "claude-20250514"},
      {"claude-haiku-4-5-2025", "haiku 4.5.2025"},
      {"claude-opus-4-2025051x", "opus 4.2025051x"},
      {"gpt-5.3-codex", "gpt-5.3 codex"},
      {"gpt-5.6-sol", "gpt-5.6 sol"},
      {"gpt-5-mini", "gpt-5-mini"},
      {"gpt-5.4", "gpt-5.4"},
      {"gpt-5.1-codex-max", "gpt-5.1-codex max"},
      {"gpt-5.3-", "gpt-5.3 "},
      {"gpt-5.3-codex2", "gpt-5.3-codex2"},
      {"o3", "o3"},
      {"opus[1m]", "opus"},
      {"opus[1m", "opus[1m"},
      {"a]b[c]", "a]b"},
      {"claude-", ""},
      {"   ", ""},
      {"\xC3\x84pfel-\xCE\xA3", "\xC3\xA4pfel-\xCF\x83"},  // lower case beyond ASCII
  };
  // The expected labels pin down the rules: a trailing bracket group is dropped only when it
  // closes the id ("opus[1m" stays), and the id is trimmed and lower-cased, non-ASCII letters
  // included.
  for (const auto& c : cases) EXPECT_EQ(model_label(c.id), c.label) << c.id;
}

TEST(StatusText, PartsAndRounding) {
  struct Case {
    const char* name;
    std::string input;
    // Stored live state read beside the input; Live{} carries no limits, so no window parts
    // appear.
    Live live;
    std::string text;
  } cases[] = {
      {"all four", R"({"model":{"id":"claude-opus-4-7"},"context_window":{"used_percentage":42.6}})",
       with_limits(Window{12, std::nullopt}, Window{30.2, 5}), "opus 4.7 · 창 43% · 5시간 12% · 주간 30%"},
      {"half rounds up", R"({"context_window":{"used_percentage":42.5}})", Live{}, "창 43%"},
      {"below half rounds down", R"({"context_window":{"used_percentage":42.4}})", Live{}, "창 42%"},
      {"integer", R"({"context_window":{"used_percentage":7}})", Live{}, "창 7%"},
      {"negative half away from zero", R"({"context_window":{"used_percentage":-2.5}})", Live{}, "창 -3%"},
      {"no minus zero", R"({"context_window":{"used_percentage":-0.2}})", Live{}, "창 0%"},
      {"over a hundred", R"({"context_window":{"used_percentage":123.5}})", Live{}, "창 124%"},
      {"context not a number", R"({"context_window":{"used_percentage":"42"}})", Live{}, ""},
      {"display name unchanged", R"({"model":{"id":5,"display_name":" Opus 4.1 "}})", Live{}, " Opus 4.1 "},
      {"id wins over display name", R"({"model":{"id":"o3","display_name":"Opus"}})", Live{}, "o3"},
      {"empty label is still a part", R"({"model":{"id":"claude-"},"context_window":{"used_percentage":1}})", Live{},
       " · 창 1%"},
      {"nothing at all", R"({})", Live{}, ""},
      {"not an object", R"(null)", with_limits(std::nullopt, std::nullopt), ""},
      {"weekly only", R"({"model":{"display_name":"Opus"}})", with_limits(std::nullopt, Window{30.5, std::nullopt}),
       "Opus · 주간 31%"},
      {"stored limits alone", R"({})", with_limits(Window{0.4, std::nullopt}, std::nullopt), "5시간 0%"},
  };
  // Parts are joined by " · " in this order: model, context, five-hour, weekly. Percentages round
  // half away from zero (42.5→43, -2.5→-3), and -0.2 prints 0. A model id that is not a string
  // falls back to display_name verbatim, and an empty label still counts as a part.
  for (const auto& c : cases) EXPECT_EQ(status_text(parse(c.input), c.live), c.text) << c.name;
}
