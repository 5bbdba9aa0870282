// A small world for the report jobs: a home with Claude Code transcripts of
// chosen days, a git repository with commits in them, a data folder, and a
// fake Claude Code whose answer the test sets.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "git_support.h"
#include "reports/reports.h"
#include "settings.h"
#include "shared/json.h"
#include "shared/time.h"
#include "summary/summary.h"
#include "support.h"
#include "transcripts.h"

namespace kelto::test {

// Claude Code's printed answer around a summary object.
inline std::string claude_answer(const json::Json& summary) {
  json::Json out = {{"type", "result"}, {"is_error", false}, {"result", summary.dump()}};
  return out.dump();
}

struct SummaryWorld {
  fs::path dir, home, data, bin, repo;

  SummaryWorld() {
    dir = scratch_dir();
    home = dir / "home";
    data = dir / "data";
    bin = dir / "bin";
    repo = dir / "work" / "shop";
    isolate_git(home);
    fs::create_directories(bin);
    set_env("KELTO_HOME", data.string());
    set_env("CODEX_HOME", (dir / "codex").string());
    // The login shell knows no agent program and reports a plain PATH.
    write_script(dir / "shell",
                       "case \"$2\" in\n"
                       "  command*) ;;\n"
                       "  *) printf '\\nKELTO_PATH=/usr/bin:/bin\\n' ;;\n"
                       "esac\n");
    set_env("SHELL", (dir / "shell").string());
    set_env("PATH", "/usr/bin:/bin");
    ::unsetenv("KELTO_CODEX_BIN");
    git_init(repo);
    // The fake agent: counts its runs, keeps each input, waits while the
    // file "hold" exists (a test releases it), then prints "answer".
    write_script(bin / "claude", "d=" + dir.string() +
                                           "\n"
                                           "echo run >> \"$d/runs\"\n"
                                           "cat > \"$d/input\"\n"
                                           "while [ -e \"$d/hold\" ]; do sleep 0.02; done\n"
                                           "cat \"$d/answer\"\n");
    set_env("KELTO_CLAUDE_BIN", (bin / "claude").string());
    set_answer(R"({"type":"result","is_error":false,"result":"{}"})");
    clear_report_cache();
  }

  void set_answer(const std::string& printed) { write_file(dir / "answer", printed); }
  void set_summary(const json::Json& summary) { set_answer(claude_answer(summary)); }

  size_t runs() const {
    std::string r = read_file(dir / "runs");
    return static_cast<size_t>(std::count(r.begin(), r.end(), '\n'));
  }
  std::string last_input() const { return read_file(dir / "input"); }

  // One session in the repository on `date` (UTC): requests at the given
  // times, each answered a few minutes later, and a commit at the first.
  void work_on(const std::string& date, const std::vector<std::string>& times, const std::string& session,
               const std::string& commit_subject = "") {
    work_in(repo, date, times, session, commit_subject);
  }

  // Another repository beside the shop, made on first use.
  fs::path other_repo(const std::string& name) {
    fs::path r = dir / "work" / name;
    if (!fs::exists(r / ".git")) git_init(r);
    return r;
  }

  // As work_on, in the repository `in`.
  void work_in(const fs::path& in, const std::string& date, const std::vector<std::string>& times,
               const std::string& session, const std::string& commit_subject = "") {
    Transcript t;
    t.cwd = in.string();
    int n = 0;
    for (const std::string& hhmm : times) {
      std::string start = date + "T" + hhmm + ":00.000Z";
      uint64_t s = *parse_rfc3339_ms(start);
      auto iso = [](uint64_t ms) {
        std::string d = ms_to_date(ms);
        uint64_t in_day = ms % 86400000;
        char buf[32];
        std::snprintf(buf, sizeof buf, "T%02u:%02u:%02u.000Z", unsigned(in_day / 3600000),
                      unsigned(in_day / 60000 % 60), unsigned(in_day / 1000 % 60));
        return d + buf;
      };
      ++n;
      t.prompt(start, "결제 화면 " + std::to_string(n) + "번 고쳐줘");
      t.tool(iso(s + 60000), "tu" + session + std::to_string(n), "Bash", {{"command", "make test"}});
      t.result(iso(s + 120000), "tu" + session + std::to_string(n), "ok", false);
      t.reply(iso(s + 300000), "고쳤습니다 " + std::to_string(n), "m" + session + std::to_string(n));
    }
    t.write(home / ".claude" / "projects" / ("-work-" + in.filename().string()) / (session + ".jsonl"));
    if (!commit_subject.empty()) {
      uint64_t at = *parse_rfc3339_ms(date + "T" + times.front() + ":30.000Z");
      commit_file(in, "f-" + session + ".txt", session, commit_subject, at / 1000);
    }
  }

  fs::path report_path(const std::string& date) const { return data / "reports" / (date + ".json"); }

  void use_mirror() {
    Settings s;
    s.mirror_dir = (dir / "vault").string();
    ASSERT_TRUE(validate_and_save_settings(s));
  }
};

// A day summary answer over request ids.
inline json::Json day_summary(const std::string& headline, const std::vector<std::string>& turns,
                              const std::string& next = "배포 스크립트") {
  json::Json t = json::Json::array();
  for (const auto& id : turns) t.push_back(id);
  return {{"headline", headline},
          {"time", json::Json::array({{{"label", "결제 화면"}, {"project", "shop"}, {"turns", t}, {"note", "꾸준히"}}})},
          {"blockers", json::Json::array({{{"title", "테스트 실패"},
                                            {"kind", ""},
                                            {"project", "shop"},
                                            {"turns", json::Json::array({turns.front()})},
                                            {"signal", "make test 두 번"},
                                            {"cause", "픽스처"},
                                            {"resolved", true},
                                            {"fix", "픽스처 먼저"}}})},
          {"visuals", json::Json::array()},
          {"open_updates", json::Json::array()},
          {"projects", json::Json::array({{{"name", "shop"},
                                            {"summary", "결제 화면을 고쳤다."},
                                            {"done", json::Json::array({"결제 화면"})},
                                            {"in_progress", json::Json::array()},
                                            {"next", json::Json::array({next})}}})}};
}

inline DayReportRequest day_request(const std::string& date, bool refresh = false, bool records_only = false) {
  return DayReportRequest{date, SummaryAgent{Agent::claude, "sonnet"}, refresh, records_only};
}

}  // namespace kelto::test
