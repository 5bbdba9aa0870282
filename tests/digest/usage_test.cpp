#include <gtest/gtest.h>

#include <cmath>

#include "digest/usage.h"

using namespace kelto;

namespace {

// Parses agent JSON the way the transcript readers do.
struct Doc {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  explicit Doc(std::string_view text) {
    auto r = parser.parse(simdjson::padded_string(text));
    EXPECT_FALSE(r.error()) << text;
    root = r.value_unsafe();
  }
};

Tokens claude(std::string_view text) {
  Doc d(text);
  return parse_claude_tokens(d.root);
}

Tokens codex(std::string_view text) {
  Doc d(text);
  return parse_codex_tokens(d.root);
}

constexpr uint64_t kMillion = 1000000;
constexpr uint64_t kHour = 3600000;

}  // namespace

TEST(Usage, PriceTablesByExactNameAndByPrefix) {
  struct Case {
    const char* model;
    std::optional<double> per_million_input;
  };
  const Case cases[] = {
      {"claude-opus-4-5-20251101", 5},      // matches claude-opus-4 too: the longer row wins
      {"claude-opus-4-1-20250805", 15},     //
      {"claude-opus-4", 15},                // the row name itself
      {"claude-opus-40", std::nullopt},     // a prefix must end at '-' or '['
      {" Claude-Sonnet-4-5[1m] ", 3},       // case and spaces, context tag
      {"CLAUDE-SONNET-4-5[1M]", 3},         //
      {"claude-3-5-haiku-20241022", 0.8},   //
      {"claude-haiku-4-5", 1},              //
      {"gpt-5[high]", 1.25},                // exact row after the tag is cut
      {"gpt-5", 1.25},                      //
      {"gpt-5-codex", std::nullopt},        // no prefix row for gpt-5
      {"gpt-5.4-mini", 2.5},                // prefix row gpt-5.4
      {"gpt-5-mini-2025", 0.25},            //
      {"codex", std::nullopt},              // Codex's default model name
      {"GLM-5.3", 1.4},                     //
      {"glm-5.3-flash", 0.15},              // exact, not the glm-5.3 row
      {"z-ai/glm-5.3", 1.4},                //
      {"qwen/qwen3.7-max", 1.475},          //
      {"", std::nullopt},                   //
      {"<synthetic>", std::nullopt},        //
  };
  for (const Case& c : cases) {
    auto cost = model_cost(c.model, Tokens{kMillion, 0, 0, 0, 0});
    ASSERT_EQ(cost.has_value(), c.per_million_input.has_value()) << c.model;
    if (cost) {
      EXPECT_DOUBLE_EQ(*cost, *c.per_million_input) << c.model;
    }
  }
}

TEST(Usage, SpaceBeforeTheTagFallsBackToTheShorterPrefix) {
  // "claude-sonnet-4-5 [1m]": the tag cut leaves a trailing space, so no
  // exact row, and "claude-sonnet-4-5" is not followed by '-' or '['; but
  // "claude-sonnet-4" is followed by '-', so that row prices it.
  EXPECT_FALSE(model_prefix_matches("claude-sonnet-4-5 [1m]", "claude-sonnet-4-5"));
  EXPECT_TRUE(model_prefix_matches("claude-sonnet-4-5 [1m]", "claude-sonnet-4"));
  EXPECT_EQ(normalize_model_name("claude-sonnet-4-5 [1m]"), "claude-sonnet-4-5 ");
  EXPECT_DOUBLE_EQ(*model_cost("claude-sonnet-4-5 [1m]", Tokens{kMillion, 0, 0, 0, 0}), 3);
}

TEST(Usage, CostAddsEveryKindOfToken) {
  EXPECT_DOUBLE_EQ(*model_cost("claude-sonnet-4-5", Tokens{0, 0, 0, 0, kMillion}), 6);
  EXPECT_DOUBLE_EQ(*model_cost("claude-sonnet-4-5", Tokens{kMillion, kMillion, kMillion, kMillion, kMillion}),
                   3 + 15 + 0.3 + 3.75 + 6);
  EXPECT_DOUBLE_EQ(*model_cost("kimi-k3", Tokens{0, 0, 0, 2 * kMillion, kMillion}), 6 + 6);
  EXPECT_EQ(exact_prices().size(), 15u);
  EXPECT_EQ(prefix_prices().size(), 27u);
  // An absurd count gives a large but finite amount.
  EXPECT_TRUE(std::isfinite(*model_cost("claude-opus-4", Tokens{UINT64_MAX, UINT64_MAX, 0, 0, 0})));
}

TEST(Usage, NormalizedNames) {
  EXPECT_EQ(normalize_model_name("  GPT-5[High] "), "gpt-5");
  EXPECT_EQ(normalize_model_name("a[b]c"), "a[b]c");
  EXPECT_EQ(normalize_model_name("a[b][c]"), "a");
  EXPECT_EQ(normalize_model_name("ÄB"), "äb");
}

TEST(Usage, ClaudeTokens) {
  EXPECT_EQ(claude(R"({"input_tokens":3,"output_tokens":4,"cache_read_input_tokens":5,
                       "cache_creation_input_tokens":1000,"cache_creation":{"ephemeral_1h_input_tokens":1500}})"),
            (Tokens{3, 4, 5, 0, 1000}));
  EXPECT_EQ(claude(R"({"cache_creation_input_tokens":1000})"), (Tokens{0, 0, 0, 1000, 0}));
  EXPECT_EQ(claude(R"({"cache_creation_input_tokens":1000,"cache_creation":{"ephemeral_1h_input_tokens":400,
                       "ephemeral_5m_input_tokens":1}})"),
            (Tokens{0, 0, 0, 600, 400}));
  // Counts that are not non-negative integers read as 0.
  EXPECT_EQ(claude(R"({"input_tokens":-1,"output_tokens":5.0,"cache_read_input_tokens":"7",
                       "cache_creation_input_tokens":null})"),
            Tokens{});
  EXPECT_EQ(claude(R"({"input_tokens":18446744073709551615})").input, UINT64_MAX);
  EXPECT_EQ(claude(R"([1,2])"), Tokens{});
  EXPECT_EQ(claude(R"({"cache_creation_input_tokens":9,"cache_creation":[1]})"), (Tokens{0, 0, 0, 9, 0}));
}

TEST(Usage, CodexTokens) {
  EXPECT_EQ(codex(R"({"input_tokens":100,"cached_input_tokens":250,"output_tokens":7,"reasoning_output_tokens":3,
                      "total_tokens":107})"),
            (Tokens{0, 7, 100, 0, 0}));
  EXPECT_EQ(codex(R"({"input_tokens":1000,"cached_input_tokens":250})"), (Tokens{750, 0, 250, 0, 0}));
}

TEST(Usage, MessageIsBookedIntoSessionModelHourAndTurn) {
  SessionDigest s;
  start_turn(s, 9 * kHour, "first");
  start_turn(s, 10 * kHour, "second");
  // 09:30 belongs to the first turn, although the second is the current one.
  add_message_usage(s, 9 * kHour + 1800000, "claude-sonnet-4-5", Tokens{kMillion, 0, 0, 0, 0}, 0);
  add_message_usage(s, 10 * kHour + 1, "codex", Tokens{0, 10, 0, 0, 0}, 0);
  // Before every turn: the last turn takes it.
  add_message_usage(s, 1, "claude-sonnet-4-5", Tokens{0, 0, 0, 0, kMillion}, 0);
  // Nothing at all: no change, not even a model entry.
  add_message_usage(s, 2, "empty", Tokens{}, 0);

  EXPECT_EQ(s.usage.tokens, (Tokens{kMillion, 10, 0, 0, kMillion}));
  EXPECT_DOUBLE_EQ(s.usage.cost, 9);
  EXPECT_EQ(s.usage.unpriced, 10u);
  ASSERT_EQ(s.usage.by_model.size(), 2u);
  EXPECT_DOUBLE_EQ(*s.usage.by_model["claude-sonnet-4-5"].cost, 9);
  EXPECT_FALSE(s.usage.by_model["codex"].cost);
  ASSERT_EQ(s.usage.by_hour.size(), 24u);
  EXPECT_DOUBLE_EQ(s.usage.by_hour[9], 3);
  EXPECT_DOUBLE_EQ(s.usage.by_hour[0], 6);

  EXPECT_DOUBLE_EQ(s.turns[0].cost, 3);
  EXPECT_EQ(s.turns[0].model, "claude-sonnet-4-5");
  EXPECT_EQ(s.turns[1].unpriced, 10u);
  EXPECT_DOUBLE_EQ(s.turns[1].cost, 6);
  EXPECT_EQ(s.turns[1].model, "claude-sonnet-4-5");
  EXPECT_EQ(s.turns[1].tokens, (Tokens{0, 10, 0, 0, kMillion}));
  // The second request was served by two models: it keeps each one's
  // tokens, so that it can be priced again; the first keeps none.
  EXPECT_TRUE(s.turns[0].model_tokens.empty());
  EXPECT_EQ(s.turns[1].model_tokens, (std::map<std::string, Tokens>{{"claude-sonnet-4-5", Tokens{0, 0, 0, 0, kMillion}},
                                                                     {"codex", Tokens{0, 10, 0, 0, 0}}}));
  // A model that served it already adds to its own part.
  add_message_usage(s, 10 * kHour + 2, "codex", Tokens{1, 0, 0, 0, 0}, 0);
  EXPECT_EQ(s.turns[1].model_tokens["codex"], (Tokens{1, 10, 0, 0, 0}));
  EXPECT_EQ(s.turns[1].model_tokens.size(), 2u);
}

TEST(Usage, HoursFollowTheLocalDay) {
  const int64_t plus9 = 9 * 3600;
  struct Case {
    uint64_t t;
    int64_t offset;
    size_t hour;
  };
  // 23:59:59.999 local, at UTC and at +9 hours; 23:30 UTC is 08:30 at +9;
  // 00:30 UTC is 19:30 of the day before at -5.
  for (const Case& c : {Case{86399999, 0, 23}, Case{15 * kHour - 1, plus9, 23}, Case{23 * kHour + 1800000, plus9, 8},
                        Case{1800000 + 86400000, -5 * 3600, 19}}) {
    SessionDigest s;
    add_message_usage(s, c.t, "claude-haiku-4-5", Tokens{kMillion, 0, 0, 0, 0}, c.offset);
    ASSERT_EQ(s.usage.by_hour.size(), 24u);
    EXPECT_DOUBLE_EQ(s.usage.by_hour[c.hour], 1) << c.t;
  }
  SessionDigest unpriced;
  add_message_usage(unpriced, 5, "codex", Tokens{1, 0, 0, 0, 0}, 0);
  EXPECT_TRUE(unpriced.usage.by_hour.empty());
}

TEST(Usage, MessageWithoutTurnsOpensTheContinuedTurn) {
  SessionDigest s;
  add_message_usage(s, 42, "gpt-5", Tokens{1, 0, 0, 0, 0}, 0);
  ASSERT_EQ(s.turns.size(), 1u);
  EXPECT_EQ(s.turns[0].prompt, kContinuedPrompt);
  EXPECT_EQ(s.turns[0].start, 42u);
  EXPECT_TRUE(s.turns[0].activity.empty());
}

TEST(Usage, AbsurdCountsSaturate) {
  SessionDigest s;
  add_message_usage(s, 1, "codex", Tokens{UINT64_MAX, 5, 0, 0, 0}, 0);
  add_message_usage(s, 2, "codex", Tokens{UINT64_MAX, 0, 0, 0, 0}, 0);
  EXPECT_EQ(s.usage.tokens.input, UINT64_MAX);
  EXPECT_EQ(s.usage.unpriced, UINT64_MAX);
  EXPECT_EQ(s.turns[0].unpriced, UINT64_MAX);
  add_message_usage(s, 3, "claude-opus-4", Tokens{UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX}, 0);
  EXPECT_TRUE(std::isfinite(s.usage.cost));
}

TEST(Usage, AddingUsagesKeepsAModelCostOnlyWhileEveryPartHadOne) {
  Usage priced;
  priced.tokens = {10, 0, 0, 0, 0};
  priced.cost = 2;
  priced.by_model["m"] = ModelUsage{{10, 0, 0, 0, 0}, 2};
  priced.by_hour.assign(24, 0);
  priced.by_hour[3] = 2;
  Usage unpriced;
  unpriced.tokens = {5, 0, 0, 0, 0};
  unpriced.unpriced = 5;
  unpriced.by_model["m"] = ModelUsage{{5, 0, 0, 0, 0}, std::nullopt};

  Usage total;
  add_usage(total, priced);
  EXPECT_EQ(total.by_model["m"].cost, 2);
  add_usage(total, unpriced);
  EXPECT_FALSE(total.by_model["m"].cost);
  add_usage(total, priced);
  EXPECT_FALSE(total.by_model["m"].cost);  // for good
  EXPECT_DOUBLE_EQ(total.cost, 4);
  EXPECT_EQ(total.unpriced, 5u);
  EXPECT_EQ(total.tokens.input, 25u);
  EXPECT_EQ(total.by_model["m"].tokens.input, 25u);
  ASSERT_EQ(total.by_hour.size(), 24u);
  EXPECT_DOUBLE_EQ(total.by_hour[3], 4);

  // A new entry takes the source's cost, present or not; an unpriced hour
  // table stays empty.
  Usage fresh;
  add_usage(fresh, unpriced);
  EXPECT_FALSE(fresh.by_model["m"].cost);
  EXPECT_TRUE(fresh.by_hour.empty());
  // A token-less entry still takes a cost.
  Usage empty_entry;
  empty_entry.by_model["m"] = ModelUsage{};
  add_usage(empty_entry, priced);
  EXPECT_EQ(empty_entry.by_model["m"].cost, 2);
  // Only the first 24 hours of a longer table are added.
  Usage longer;
  longer.by_hour.assign(30, 1);
  Usage target;
  add_usage(target, longer);
  EXPECT_EQ(target.by_hour, std::vector<double>(24, 1));
}
