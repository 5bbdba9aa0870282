/*
 * Checks that build_metrics folds sessions, commits and a UTC offset in seconds into day totals.
 * It covers active minutes from one merged activity timeline, prompt, tool and file counts, commit
 * counts and line changes, activity moments per local hour, and summed usage. Each test builds
 * SessionDigest values through the session helper, then checks single Metrics members or the whole
 * struct.
 */
#include <gtest/gtest.h>

#include "digest/digest.h"

using namespace kelto;

namespace {

// Milliseconds in a minute; every moment in these tests is in epoch milliseconds.
constexpr uint64_t kMin = 60000;
// 2025-03-10 09:00 UTC.
constexpr uint64_t k0900 = 1741564800000 + 9 * 3600000;

// Builds a session from activity moments and touched files; the agent is fixed, and the files go
// into the session's set, so repeats collapse.
SessionDigest session(std::vector<uint64_t> moments, std::vector<std::string> files = {}) {
  SessionDigest s;
  s.agent = "claude";
  s.activity = std::move(moments);
  s.files.insert(files.begin(), files.end());
  return s;
}

}  // namespace

TEST(Metrics, NothingAtAll) {
  Metrics m = build_metrics(std::span<const SessionDigest>(), std::span<const Commit>(), 0);
  Metrics want;
  // Even with no input, the hour histogram holds 24 zeros, my_commits is 0 rather than absent, and
  // usage is an empty Usage rather than none.
  want.by_hour.assign(24, 0);
  want.my_commits = 0;
  want.usage = Usage{};
  EXPECT_EQ(m, want);
}

TEST(Metrics, WorkTimeOnOneSharedTimeline) {
  struct Case {
    const char* what;
    std::vector<std::vector<uint64_t>> sessions;
    uint64_t minutes;
  };
  // Moments within ten minutes of the previous one join a span, spans from all sessions merge
  // before summing, and the total is floored to whole minutes. In the first case, 0 to 10 plus 30
  // to 31 gives 11. In the "one millisecond over" case the gap exceeds ten minutes, which leaves
  // two lone moments and 0 minutes.
  const Case cases[] = {
      {"a 20-minute gap is a break", {{k0900, k0900 + 10 * kMin, k0900 + 30 * kMin, k0900 + 31 * kMin}}, 11},
      {"parallel sessions count once", {{k0900, k0900 + 5 * kMin}, {k0900, k0900 + 5 * kMin}}, 5},
      {"interleaved sessions", {{k0900, k0900 + 8 * kMin}, {k0900 + 4 * kMin, k0900 + 12 * kMin}}, 12},
      {"rounded down", {{k0900, k0900 + 10 * kMin - 1}}, 9},
      {"exactly ten minutes counts", {{k0900, k0900 + 10 * kMin}}, 10},
      {"one millisecond over does not", {{k0900, k0900 + 10 * kMin + 1}}, 0},
      {"a single moment", {{k0900}}, 0},
  };
  for (const auto& c : cases) {
    std::vector<SessionDigest> ss;
    for (const auto& moments : c.sessions) ss.push_back(session(moments));
    EXPECT_EQ(build_metrics(ss, std::span<const Commit>(), 0).active_minutes, c.minutes) << c.what;
  }
}

TEST(Metrics, CountsFilesCommitsAndHours) {
  std::vector<SessionDigest> ss{session({k0900, k0900 + kMin}, {"/a/b.txt", "/a/c.txt"}),
                                session({k0900 + 14 * 3600000 + 30 * kMin}, {"/a/b.txt"})};
  ss[0].tool_calls = 3;
  ss[0].tool_errors = 1;
  ss[1].tool_calls = UINT64_MAX;  // never wraps
  ss[1].denials = 2;
  Turn synthetic;
  synthetic.prompt = std::string(kContinuedPrompt);
  Turn asked;
  asked.prompt = "do it";
  ss[0].turns = {synthetic, asked, asked};
  ss[1].turns = {synthetic};
  ss[0].usage.tokens.input = 10;
  ss[0].usage.cost = 0.5;
  ss[1].usage.tokens.output = 7;
  ss[1].usage.unpriced = 7;

  std::vector<Commit> commits(3);
  commits[0].mine = true;
  commits[0].insertions = 10;
  commits[0].deletions = 2;
  commits[1].mine = false;
  commits[1].insertions = 1;
  // Read without `mine`: the user's.
  commits[2].deletions = 4;

  // At +9 hours, 09:00 UTC is 18:00 local and 23:30 UTC is 08:30.
  Metrics m = build_metrics(ss, commits, 9 * 3600);
  EXPECT_EQ(m.sessions, 2u);
  // Turns whose prompt is kContinuedPrompt are not counted, so only the two typed turns add up.
  EXPECT_EQ(m.prompts, 2u);
  EXPECT_EQ(m.active_minutes, 1u);
  EXPECT_EQ(m.tool_calls, UINT64_MAX);
  EXPECT_EQ(m.tool_errors, 1u);
  EXPECT_EQ(m.denials, 2u);
  EXPECT_EQ(m.files_touched, 2u);
  EXPECT_EQ(m.commits, 3u);
  // commits[2] has no mine value and counts as the user's, giving 1 plus 1; insertions are 10+1
  // and deletions 2+4.
  EXPECT_EQ(m.my_commits, 2u);
  EXPECT_EQ(m.insertions, 11u);
  EXPECT_EQ(m.deletions, 6u);
  std::vector<uint32_t> hours(24, 0);
  // Hours count activity moments: session 0 has two, both in local hour 18, and session 1 has one
  // at 08:30.
  hours[18] = 2;
  hours[8] = 1;
  EXPECT_EQ(m.by_hour, hours);
  ASSERT_TRUE(m.usage);
  EXPECT_EQ(m.usage->tokens.input, 10u);
  EXPECT_EQ(m.usage->tokens.output, 7u);
  EXPECT_EQ(m.usage->cost, 0.5);
  EXPECT_EQ(m.usage->unpriced, 7u);

  // A negative offset wraps the other way: 09:00 UTC at -10 hours is 23:00.
  EXPECT_EQ(build_metrics(std::span<const SessionDigest>(ss.data(), 1), std::span<const Commit>(), -10 * 3600).by_hour[23],
            2u);
}
