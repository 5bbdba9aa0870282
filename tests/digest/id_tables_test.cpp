// The tables of a transcript's message and tool-call ids hold up against
// ids made to collide under the standard library's hash.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "../bench/colliding_ids.h"
#include "digest/digest.h"
#include "transcripts.h"

using namespace kelto;

namespace {

using json::Json;
using test::at;
using test::Transcript;

TEST(IdTables, CollidingIdsKeepLookUpsShort) {
  const auto ids = bench::colliding_ids("toolu_01", 4096, 7);
  TextIndex index;
  for (size_t i = 0; i < ids.size(); ++i) index.set(ids[i], static_cast<uint32_t>(i));
  size_t longest = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    ASSERT_EQ(index.find(ids[i]), static_cast<uint32_t>(i));
    longest = std::max(longest, index.probes(ids[i]));
  }
  // Under a hash they all share, the last would read every slot before it.
  EXPECT_LE(longest, 64u);
  EXPECT_FALSE(index.find(bench::random_ids("toolu_01", 1)[0]));

  MessageIdSet seen;
  for (const std::string& id : ids) EXPECT_TRUE(seen.insert(id));
  for (const std::string& id : ids) EXPECT_FALSE(seen.insert(id));
  EXPECT_EQ(seen.size(), ids.size());
}

// The reader counts every message and labels every failed call of a
// transcript whose ids all collide, as it does for any other.
TEST(IdTables, TranscriptOfCollidingIdsReadsInFull) {
  const auto messages = bench::colliding_ids("msg_01Ab", 500, 3);
  const auto tools = bench::colliding_ids("toolu_01", 500, 4);
  Transcript t;
  t.prompt(at("09:00:00"), "go");
  for (size_t i = 0; i < messages.size(); ++i) {
    t.assistant(at("09:10:00"),
                Json::array({{{"type", "tool_use"}, {"id", tools[i]}, {"name", "Bash"},
                              {"input", {{"command", "make t" + std::to_string(i)}}}}}),
                messages[i]);
    // The same message written again, as Claude Code does line by line.
    if (i % 2 == 0) t.assistant(at("09:10:01"), Json::array(), messages[i]);
  }
  t.result(at("09:20:00"), tools[0], "failed", true);
  t.result(at("09:20:00"), tools[499], "failed", true);
  fs::path file = t.write(test::scratch_dir() / "colliding.jsonl");
  MessageIdSet seen;
  auto s = read_claude_session(file, test::kDay, 0, seen, {});
  ASSERT_TRUE(s);
  EXPECT_EQ(seen.size(), messages.size());
  EXPECT_EQ(s->usage.tokens.total(), 4u * messages.size());
  EXPECT_EQ(s->tool_calls, messages.size());
  ASSERT_EQ(s->turns.size(), 1u);
  EXPECT_EQ(s->turns[0].errors,
            (std::vector<std::string>{"Bash `make t0`: failed", "Bash `make t499`: failed"}));
}

}  // namespace
