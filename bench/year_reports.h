// A generated year of day reports for the benchmarks over stored reports:
// three projects, about 100 requests a day with prompts, replies, files,
// failed commands and blockers.
#pragma once

#include <random>
#include <string>

#include "report_corpus.h"
#include "reports/reports.h"
#include "shared/time.h"

namespace kelto::bench {

inline constexpr const char* kYearProjects[] = {"web", "api", "tools"};
inline constexpr const char* kYearKinds[] = {"test_fail", "env", "slow", "misread", "", "review_loop"};
inline constexpr const char* kYearCommands[] = {"npm test -- --watch", "cargo test -p core", "pnpm --filter web lint src",
                                                "make check", "python -m pytest -q tests"};

// Day `d` counted from `first_day`.
inline Report make_year_day(const std::string& first_day, int d, std::mt19937_64& rng) {
  Report r;
  r.date = *add_days(first_day, d);
  r.generated_at = 1751328000000ull + static_cast<uint64_t>(d) * 86400000ull;
  r.model = "sonnet";
  r.provider = Agent::claude;
  r.turn_files_read = true;
  r.usage_checked = true;
  r.digest.date = r.date;
  r.summary = Summary{};
  r.summary->headline = words(rng, 12);
  // turn_no runs across all three projects, so the day's 99 turns are numbered t1 to t99 without
  // repeats, and the blockers below draw their turn ids from that range.
  int turn_no = 0;
  for (const char* name : kYearProjects) {
    ProjectDigest p;
    p.name = name;
    p.root = std::string("/home/dev/src/") + name;
    p.metrics.active_minutes = 100;
    for (int s = 0; s < 3; ++s) {
      SessionDigest sd;
      // Of each project's three sessions, only the third (s == 2) is a codex one.
      sd.agent = s == 2 ? "codex" : "claude";
      sd.session = r.date + "-" + name + "-" + std::to_string(s);
      sd.cwd = p.root;
      sd.title = words(rng, 6);
      for (int t = 0; t < 11; ++t) {
        Turn turn;
        turn.id = "t" + std::to_string(++turn_no);
        // Turns start one minute apart by their day-wide number and last 50 s, so no two turns
        // overlap. For example, turn 3 starts 180000 ms after generated_at.
        turn.start = r.generated_at + static_cast<uint64_t>(turn_no) * 60000;
        turn.end = turn.start + 50000;
        // The modulo keeps active time between 30000 and 629999 ms.
        turn.active_ms = 30000 + rng() % 600000;
        turn.prompt = words(rng, 40);
        turn.reply = words(rng, 80);
        turn.tool_calls = 5 + rng() % 20;
        turn.denials = rng() % 7 == 0 ? 1 : 0;
        turn.interrupted = rng() % 15 == 0;
        // About one turn in four gets one failed command. Its prefix follows the session's agent,
        // so both spellings of a failed command occur in the reports.
        if (rng() % 4 == 0) {
          std::string cmd = kYearCommands[rng() % 5];
          turn.errors.push_back((sd.agent == "codex" ? "명령 `" : "Bash `") + cmd + "`: exit 1 " + words(rng, 8));
          turn.tool_errors = 1;
        }
        for (int f = 0; f < 4; ++f) turn.files.push_back(p.root + "/src/" + words(rng, 1) + std::to_string(f) + ".rs");
        turn.tokens = Tokens{1000 + rng() % 5000, 2000, 50000, 3000, 0};
        turn.cost = 0.12;
        turn.model = "claude-sonnet-4";
        sd.prompts.push_back(turn.prompt);
        sd.replies.push_back(*turn.reply);
        // This command is drawn apart from the failed one above, so it need not match it.
        sd.commands.push_back(kYearCommands[rng() % 5]);
        sd.turns.push_back(std::move(turn));
      }
      p.sessions.push_back(std::move(sd));
    }
    r.digest.projects.push_back(std::move(p));
  }
  // Each day has 0 to 3 blockers.
  const int blockers = static_cast<int>(rng() % 4);
  for (int b = 0; b < blockers; ++b) {
    Blocker x;
    x.title = words(rng, 6);
    x.project = kYearProjects[rng() % 3];
    // Each blocker cites three turn ids in t1..t99. The draws are independent, so one id may
    // appear twice.
    for (int k = 0; k < 3; ++k) x.turns.push_back("t" + std::to_string(1 + rng() % turn_no));
    x.signal = words(rng, 15);
    x.cause = words(rng, 15);
    x.fix = words(rng, 15);
    x.resolved = rng() % 2 == 0;
    x.kind = kYearKinds[rng() % 6];
    r.summary->blockers.push_back(std::move(x));
  }
  return r;
}

}  // namespace kelto::bench
