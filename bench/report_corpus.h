// Pieces shared by the benchmarks over generated day reports: filler text,
// the median timing of passes, and the one generator of stored day reports.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "reports/reports.h"
#include "shared/time.h"
#include "spawn.h"  // median

namespace kelto::bench {

// `n` words drawn from a small mixed Korean and English pool.
inline std::string words(std::mt19937_64& rng, size_t n) {
  static const char* pool[] = {"수정", "테스트", "빌드", "the", "handler", "리뷰", "config", "로그", "fix", "query"};
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += pool[rng() % 10];
  }
  return s;
}


// The median wall time of `passes` runs of `f`, in milliseconds.
template <class F>
double median_ms(int passes, F f) {
  std::vector<double> out;
  for (int i = 0; i < passes; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    out.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return median(out);
}

inline Usage corpus_usage(std::mt19937_64& rng) {
  Usage u;
  u.tokens = Tokens{rng() % 100000, rng() % 20000, rng() % 900000, rng() % 5000, 0};
  u.cost = static_cast<double>(rng() % 100000) / 997.0;
  u.by_model["claude-sonnet-4-5"] = ModelUsage{u.tokens, u.cost};
  u.by_hour.assign(24, 0.0);
  u.by_hour[rng() % 24] = u.cost;
  return u;
}

inline constexpr const char* kCorpusProjects[] = {"web", "api", "tools"};
inline constexpr const char* kCorpusKinds[] = {"test_fail", "env", "slow", "misread", "", "review_loop"};
inline constexpr const char* kCorpusCommands[] = {"npm test -- --watch", "cargo test -p core",
                                                  "pnpm --filter web lint src", "make check",
                                                  "python -m pytest -q tests"};

// A day report of `d` days after `first_day` like a busy real one: three
// projects of three sessions (the third a Codex one) with
// `turns_per_session` requests each (prompts, replies, files, usage, now
// and then a failed command, a denial or an interruption), and a summary
// with one to three blockers of mixed kinds; about 300 KB stored at 15
// requests a session.
inline Report corpus_day(const std::string& first_day, int d, std::mt19937_64& rng, int turns_per_session = 15) {
  Report r;
  r.date = *add_days(first_day, d);
  // The records of the date's own UTC day, made an hour after it ended, as
  // the jobs keep a past day: a stored window of another day would be
  // rebuilt from transcripts the corpus does not have.
  const DayWindow window = *parse_local_day(r.date, 0);
  r.generated_at = window.end + 3600000ull;
  r.model = "sonnet";
  r.provider = Agent::claude;
  r.usage_checked = true;
  r.turn_files_read = true;
  r.usual_minutes = 240;
  r.digest.date = r.date;
  r.digest.start = window.start;
  r.digest.end = window.end;
  r.digest.metrics.by_hour.assign(24, 3);
  r.digest.metrics.active_minutes = 30 + rng() % 400;
  r.digest.metrics.commits = rng() % 12;
  r.digest.metrics.usage = corpus_usage(rng);
  r.digest.usage_counting = kUsageCountingRule;
  r.summary = Summary{};
  r.summary->headline = words(rng, 12);
  int turn_no = 0;
  for (const char* name : kCorpusProjects) {
    ProjectDigest p;
    p.name = name;
    p.root = std::string("/home/dev/src/") + name;
    p.metrics.active_minutes = 100;
    p.metrics.by_hour.assign(24, 1);
    p.metrics.usage = corpus_usage(rng);
    for (int s = 0; s < 3; ++s) {
      SessionDigest sd;
      sd.agent = s == 2 ? "codex" : "claude";
      sd.session = r.date + "-" + name + "-" + std::to_string(s);
      sd.cwd = p.root;
      sd.title = words(rng, 6);
      sd.usage = corpus_usage(rng);
      for (int t = 0; t < turns_per_session; ++t) {
        Turn turn;
        turn.id = "t" + std::to_string(++turn_no);
        turn.start = r.digest.start + static_cast<uint64_t>(turn_no) * 60000;
        turn.end = turn.start + 50000;
        turn.active_ms = 30000 + rng() % 600000;
        turn.prompt = words(rng, 40);
        turn.reply = words(rng, 80);
        turn.tool_calls = 5 + rng() % 20;
        turn.denials = rng() % 7 == 0 ? 1 : 0;
        turn.interrupted = rng() % 15 == 0;
        if (rng() % 4 == 0) {
          std::string cmd = kCorpusCommands[rng() % 5];
          turn.errors.push_back((sd.agent == "codex" ? "명령 `" : "Bash `") + cmd + "`: exit 1 " + words(rng, 8));
          turn.tool_errors = 1;
        }
        for (int f = 0; f < 4; ++f) turn.files.push_back(p.root + "/src/" + words(rng, 1) + std::to_string(f) + ".rs");
        turn.root = p.root;
        turn.tokens = Tokens{1000 + rng() % 5000, 2000, 50000, 3000, 0};
        turn.cost = static_cast<double>(rng() % 1000) / 997.0;
        turn.model = "claude-sonnet-4-5";
        sd.prompts.push_back(turn.prompt);
        sd.replies.push_back(*turn.reply);
        sd.commands.push_back(kCorpusCommands[rng() % 5]);
        for (const auto& f : turn.files) sd.files.insert(f);
        sd.turns.push_back(std::move(turn));
      }
      p.sessions.push_back(std::move(sd));
    }
    r.summary->projects.push_back(ProjectSummary{name, words(rng, 30), {words(rng, 8)}, {words(rng, 8)}, {}});
    r.digest.projects.push_back(std::move(p));
  }
  const int blockers = 1 + static_cast<int>(rng() % 3);
  for (int b = 0; b < blockers; ++b) {
    Blocker x;
    x.title = words(rng, 6);
    x.project = kCorpusProjects[rng() % 3];
    for (int k = 0; k < 3; ++k) x.turns.push_back("t" + std::to_string(1 + rng() % turn_no));
    x.signal = words(rng, 15);
    x.cause = words(rng, 15);
    x.fix = words(rng, 15);
    x.resolved = rng() % 2 == 0;
    x.kind = kCorpusKinds[rng() % 6];
    x.minutes = 12;
    r.summary->blockers.push_back(std::move(x));
  }
  return r;
}

}  // namespace kelto::bench
