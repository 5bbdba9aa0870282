// kelto-hook's status-line mode: the live-file merge as a function, and the
// built program with a controlled data folder, stored user commands and
// concurrent runs.
#include <gtest/gtest.h>

#include <thread>

#include "shared/json.h"
#include "shared/live.h"
#include "shared/statusline_state.h"
#include "shared/time.h"
#include "status_text.h"
#include "statusline_mode.h"
#include "support.h"

using namespace kelto;
using hook::merge_status_input;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kNow = 1741608000000;  // 2025-03-10T12:00:00Z
constexpr uint64_t kHour = 3600000;

json::Json parse(const std::string& text) {
  auto v = json::parse_ordered(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Json();
}

// What Claude Code writes to the status-line command's stdin.
std::string claude_input(const std::string& session, double context = 42.6) {
  return R"({"hook_event_name":"Status","session_id":")" + session +
         R"(","transcript_path":"/home/dev/.claude/projects/-home-dev-app/)" + session +
         R"(.jsonl","cwd":"/home/dev/app","model":{"id":"claude-opus-4-7","display_name":"Opus 4.7"},)"
         R"("workspace":{"current_dir":"/home/dev/app","project_dir":"/home/dev/app"},"version":"2.1.3",)"
         R"("output_style":{"name":"default"},"cost":{"total_cost_usd":0.4213,"total_duration_ms":812345,)"
         R"("total_api_duration_ms":123456,"total_lines_added":156,"total_lines_removed":23},)"
         R"("exceeds_200k_tokens":false,"context_window":{"total_input_tokens":85200,"total_output_tokens":4100,)"
         R"("context_window_size":200000,"used_percentage":)" +
         json::dump_compact(json::Json(context)) +
         R"(,"remaining_percentage":57.4},"rate_limits":{"five_hour":{"used_percentage":12,"resets_at":1741615200},)"
         R"("seven_day":{"used_percentage":30.2,"resets_at":1742000000}}})";
}

struct StatusEnv {
  fs::path dir, data;
  StatusEnv() {
    dir = test::scratch_dir();
    data = dir / "data";
    test::set_env("KELTO_HOME", data.string());
    test::set_env("HOME", dir.string());
  }
  process::Output run(const std::string& input, std::vector<std::string> extra_args = {}) const {
    std::vector<std::string> args{"statusline"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    auto out = test::run_hook(args, input);
    EXPECT_TRUE(out.started);
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_EQ(out.err, "");
    return out;
  }
  Live live() const { return load_live(data / "claude-live.json"); }
  void save_user_command(const std::string& command, bool show_line = true) const {
    Saved s;
    s.enabled = true;
    s.original = json::Json::object();
    s.original["type"] = "command";
    s.original["command"] = command;
    s.show_line = show_line;
    ASSERT_TRUE(save_statusline_state(s).ok());
  }
};

}  // namespace

TEST(StatuslineMerge, RateLimits) {
  Live live;
  merge_status_input(live, parse(R"({"rate_limits":{"five_hour":{"used_percentage":41.5,"resets_at":1741615200}}})"),
                     kNow);
  ASSERT_TRUE(live.limits.has_value());
  EXPECT_EQ(*live.limits, (Limits{Window{41.5, 1741615200000}, std::nullopt, std::nullopt, kNow}));

  // No rate limits, an empty object, or windows without a number: the
  // stored limits stay as they were, their time included.
  for (const char* in : {R"({})", R"({"rate_limits":{}})", R"({"rate_limits":null})", R"({"rate_limits":[1]})",
                         R"({"rate_limits":{"five_hour":{"used_percentage":"9"},"seven_day":{}}})"}) {
    Live l = live;
    merge_status_input(l, parse(in), kNow + 5);
    EXPECT_EQ(l.limits, live.limits) << in;
  }

  // A later input with the weekly window only: the five-hour one is gone.
  merge_status_input(live, parse(R"({"rate_limits":{"seven_day":{"used_percentage":3},"spend_limit":{"used_percentage":7.25,"resets_at":0}}})"),
                     kNow + 9);
  EXPECT_EQ(*live.limits, (Limits{std::nullopt, Window{3, std::nullopt}, Window{7.25, 0}, kNow + 9}));
}

TEST(StatuslineMerge, ResetTimes) {
  struct Case {
    const char* window;
    std::optional<Window> want;
  } cases[] = {
      {R"({"used_percentage":50,"resets_at":1741615200})", Window{50, 1741615200000}},
      {R"({"used_percentage":50,"resets_at":1.7e9})", Window{50, std::nullopt}},
      {R"({"used_percentage":50,"resets_at":1741615200.0})", Window{50, std::nullopt}},
      {R"({"used_percentage":50,"resets_at":"1741615200"})", Window{50, std::nullopt}},
      {R"({"used_percentage":50,"resets_at":-1})", Window{50, std::nullopt}},
      {R"({"used_percentage":50,"resets_at":18446744073709552})", Window{50, std::nullopt}},  // no ms value
      {R"({"used_percentage":50})", Window{50, std::nullopt}},
      {R"({"used_percentage":38,"resets_at":null})", Window{38, std::nullopt}},
      {R"({"used_percentage":null})", std::nullopt},
      {R"({"resets_at":5})", std::nullopt},
      {R"(12)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(hook::read_rate_window(parse(c.window)), c.want) << c.window;
}

TEST(StatuslineMerge, SessionsAndPruning) {
  Live live;
  live.sessions["young"] = SessionLive{"m", 1, kNow - 48 * kHour + 1};
  live.sessions["old"] = SessionLive{"m", 1, kNow - 48 * kHour};
  live.sessions["future"] = SessionLive{"m", 1, kNow + kHour};
  live.sessions["b"] = SessionLive{"old model", 99, kNow - kHour};
  merge_status_input(live, parse(R"({"session_id":"b","model":{"id":5,"display_name":"Opus"}})"), kNow);
  EXPECT_EQ(live.sessions.count("old"), 0u);
  EXPECT_EQ(live.sessions.count("young"), 1u);
  EXPECT_EQ(live.sessions.count("future"), 1u);
  // The entry is replaced whole: no context use in this input, none kept.
  EXPECT_EQ(live.sessions["b"], (SessionLive{"Opus", std::nullopt, kNow}));

  merge_status_input(live, parse(R"({"session_id":"","model":{"id":"o3"},"context_window":{"used_percentage":7}})"),
                     kNow);
  EXPECT_EQ(live.sessions[""], (SessionLive{"o3", 7.0, kNow}));
  merge_status_input(live, parse(R"({"session_id":5,"model":"x"})"), kNow);
  merge_status_input(live, json::Json(nullptr), kNow);
  EXPECT_EQ(live.sessions.size(), 4u);
  std::string text = serialize_live(live);
  EXPECT_LT(text.find("\"\":"), text.find("\"b\":"));
  EXPECT_LT(text.find("\"b\":"), text.find("\"future\":"));
}

TEST(StatuslineMerge, ProjectArgumentAndStoredCommand) {
  using V = std::vector<std::string>;
  EXPECT_EQ(hook::find_project(V{"statusline"}), std::nullopt);
  EXPECT_EQ(hook::find_project(V{"statusline", "--project", "/w/p", "--project", "/w/q"}), "/w/p");
  EXPECT_EQ(hook::find_project(V{"statusline", "--project"}), std::nullopt);
  EXPECT_EQ(hook::find_project(V{"statusline", "--project", "--project"}), "--project");

  Saved s;
  EXPECT_EQ(hook::original_statusline_command(s, std::nullopt), std::nullopt);
  s.original = parse(R"({"type":"command","command":""})");
  EXPECT_EQ(hook::original_statusline_command(s, std::nullopt), "");
  s.original = parse(R"({"type":"command","command":["ls"]})");
  EXPECT_EQ(hook::original_statusline_command(s, std::nullopt), std::nullopt);
  s.original = parse(R"({"command":"user"})");
  s.projects["/w/p"] = ProjectWrap{parse(R"({"command":"proj"})"), nullptr, false, false};
  s.projects["/w/q"] = ProjectWrap{nullptr, nullptr, false, false};
  EXPECT_EQ(hook::original_statusline_command(s, std::nullopt), "user");
  EXPECT_EQ(hook::original_statusline_command(s, "/w/p"), "proj");
  EXPECT_EQ(hook::original_statusline_command(s, "/w/p/"), std::nullopt);
  EXPECT_EQ(hook::original_statusline_command(s, "/w/q"), std::nullopt);
}

TEST(StatuslineProgram, RealInputPrintsTheStatusAndWritesTheLiveFile) {
  StatusEnv e;
  uint64_t before = now_ms();
  auto out = e.run(claude_input("0b6c3f0e-2f5e-4b7e-9a41-6f2f3c1d9e21"));
  uint64_t after = now_ms();
  EXPECT_EQ(out.out, "opus 4.7 · 창 43% · 5시간 12% · 주간 30%");
  std::string text = test::read_file(e.data / "claude-live.json");
  Live live = e.live();
  ASSERT_TRUE(live.limits.has_value());
  uint64_t at = live.limits->at;
  EXPECT_GE(at, before);
  EXPECT_LE(at, after);
  EXPECT_EQ(text, R"({"limits":{"five_hour":{"used_percent":12.0,"resets_at":1741615200000},)"
                  R"("seven_day":{"used_percent":30.2,"resets_at":1742000000000},"spend":null,"at":)" +
                      std::to_string(at) +
                      R"(},"sessions":{"0b6c3f0e-2f5e-4b7e-9a41-6f2f3c1d9e21":{"model":"claude-opus-4-7",)"
                      R"("context_percent":42.6,"at":)" +
                      std::to_string(live.sessions.begin()->second.at) + "}}}");

  // A second session without rate limits keeps the stored windows and the
  // first session; its text still shows the stored limits.
  out = e.run(R"({"session_id":"s2","model":{"display_name":"Sonnet"}})");
  EXPECT_EQ(out.out, "Sonnet · 5시간 12% · 주간 30%");
  Live now = e.live();
  EXPECT_EQ(now.limits, live.limits);
  EXPECT_EQ(now.sessions.size(), 2u);
}

TEST(StatuslineProgram, BadInputStillPrunesAndRewrites) {
  StatusEnv e;
  Live old;
  old.sessions["stale"] = SessionLive{"m", 1, now_ms() - 49 * kHour};
  old.sessions["fresh"] = SessionLive{"m", 1, now_ms() - 47 * kHour};
  old.limits = Limits{Window{5, std::nullopt}, std::nullopt, std::nullopt, 1};
  fs::create_directories(e.data);
  ASSERT_TRUE(write_live_file(e.data / "claude-live.json", old).ok());
  auto out = e.run("{not json");
  EXPECT_EQ(out.out, "5시간 5%");
  Live live = e.live();
  EXPECT_EQ(live.sessions.count("stale"), 0u);
  EXPECT_EQ(live.sessions.count("fresh"), 1u);
  EXPECT_EQ(live.limits, old.limits);

  // A damaged live file is rebuilt from this input alone.
  test::write_file(e.data / "claude-live.json", R"({"sessions":{"x":{}}})");
  e.run(R"({"session_id":"only"})");
  live = e.live();
  EXPECT_EQ(live.sessions.size(), 1u);
  EXPECT_EQ(live.sessions.count("only"), 1u);
}

TEST(StatuslineProgram, UserCommandRunsInPlaceOfTheStatus) {
  StatusEnv e;
  fs::path got = e.dir / "stdin-copy";
  e.save_user_command("cat > '" + got.string() + "'; printf 'my line'; echo 'noise' >&2; exit 3");
  std::string input = claude_input("s1");
  auto out = e.run(input);
  EXPECT_EQ(out.out, "my line");  // stdout passed through; stderr and status dropped
  EXPECT_EQ(test::read_file(got), input);
  EXPECT_EQ(e.live().sessions.count("s1"), 1u);  // the live file is kept all the same

  // show_line off changes nothing while there is a command to run.
  e.save_user_command("printf mine", false);
  EXPECT_EQ(e.run(input).out, "mine");
}

TEST(StatuslineProgram, ShowLineAndStoredValuesWithoutACommand) {
  StatusEnv e;
  Saved s;
  s.enabled = true;
  s.show_line = false;
  ASSERT_TRUE(save_statusline_state(s).ok());
  EXPECT_EQ(e.run(claude_input("s1")).out, "");
  EXPECT_EQ(e.live().sessions.count("s1"), 1u);

  // A stored value without a text command runs nothing; the status text is
  // printed when allowed.
  s.show_line = true;
  s.original = parse(R"({"type":"command","command":5})");
  ASSERT_TRUE(save_statusline_state(s).ok());
  EXPECT_EQ(e.run(claude_input("s1")).out, "opus 4.7 · 창 43% · 5시간 12% · 주간 30%");
  s.original = nullptr;
  ASSERT_TRUE(save_statusline_state(s).ok());
  EXPECT_EQ(e.run(claude_input("s1")).out, "opus 4.7 · 창 43% · 5시간 12% · 주간 30%");
}

TEST(StatuslineProgram, ProjectMode) {
  StatusEnv e;
  fs::path got = e.dir / "project-stdin";
  Saved s;
  s.enabled = true;
  s.original = parse(R"({"command":"printf user"})");
  s.projects["/w/my project"] = ProjectWrap{parse(R"({"command":"cat > ')" + got.string() + R"('; printf 'project line'"})"),
                                            nullptr, true, true};
  ASSERT_TRUE(save_statusline_state(s).ok());
  std::string input = claude_input("s1");
  EXPECT_EQ(e.run(input, {"--project", "/w/my project"}).out, "project line");
  EXPECT_EQ(test::read_file(got), input);
  // A folder with no entry: nothing printed, not even the user's own line,
  // and the live file is still updated.
  EXPECT_EQ(e.run(claude_input("s2"), {"--project", "/w/other"}).out, "");
  EXPECT_EQ(e.live().sessions.count("s2"), 1u);
  // Without a stored command kelto's own text is not shown for a project.
  fs::remove(e.data / "statusline.json");
  EXPECT_EQ(e.run(claude_input("s3"), {"--project", "/w/my project"}).out, "");
}

TEST(StatuslineProgram, UserCommandThatIgnoresItsInput) {
  StatusEnv e;
  // It exits before reading the 4 MiB we write to it: our write meets a
  // closed pipe, which must not kill the program.
  e.save_user_command("printf early");
  std::string big = R"({"session_id":"s1","pad":")" + std::string(4u << 20, 'x') + "\"}";
  auto out = e.run(big);
  EXPECT_EQ(out.out, "early");
  EXPECT_EQ(out.signal, 0);
  EXPECT_EQ(e.live().sessions.count("s1"), 1u);
}

TEST(StatuslineProgram, UnusableDataFolder) {
  StatusEnv e;
  // A data folder that is a file: nothing can be read or written, and still
  // the program prints the status text and exits 0.
  test::write_file(e.dir / "file", "x");
  test::set_env("KELTO_HOME", (e.dir / "file").string());
  auto out = test::run_hook({"statusline"}, claude_input("s1"));
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.out, "opus 4.7 · 창 43% · 5시간 12% · 주간 30%");
}

TEST(StatuslineProgram, ConcurrentRunsKeepEverySession) {
  StatusEnv e;
  constexpr int kRuns = 20;
  std::vector<std::thread> threads;
  std::vector<process::Output> outs(kRuns);
  for (int i = 0; i < kRuns; ++i)
    threads.emplace_back([&, i] { outs[i] = test::run_hook({"statusline"}, claude_input("session-" + std::to_string(i))); });
  for (auto& t : threads) t.join();
  for (const auto& o : outs) EXPECT_EQ(o.exit_code, 0);
  Live live = e.live();
  EXPECT_EQ(live.sessions.size(), static_cast<size_t>(kRuns));
  // Only the live file and its lock file remain: no temporary files.
  EXPECT_EQ(test::names_in(e.data), (std::vector<std::string>{"claude-live.json", "claude-live.lock"}));
}

// The status input is read in time linear in its size: an object of 200,000
// keys took half a minute through the whole ordered DOM, while the agent
// waited for its status line.
TEST(StatuslineInput, AnObjectWithManyKeysIsReadInLinearTime) {
  std::string input = claude_input("many-keys");
  input.pop_back();  // the closing brace
  std::string inner = "{";
  for (int i = 0; i < 200000; ++i) {
    std::string key = "\"k" + std::to_string(i) + "\":" + std::to_string(i);
    input += "," + key;
    inner += (i ? "," : "") + key;
  }
  inner += "}";
  // The same number of keys inside a member that is read, and one that is not.
  input += ",\"model\":{\"id\":\"claude-opus-4-7\",\"extra\":" + inner + "},\"workspace\":" + inner + "}";
  ASSERT_GT(input.size(), 5u << 20);
  test::finishes_within(std::chrono::seconds(10), [&] {
    json::Json in = hook::parse_status_input(input);
    Live live;
    merge_status_input(live, in, kNow);
    ASSERT_EQ(live.sessions.count("many-keys"), 1u);
    EXPECT_EQ(live.sessions["many-keys"].model, "claude-opus-4-7");
    EXPECT_EQ(hook::status_text(in, live), "opus 4.7 · 창 43% · 5시간 12% · 주간 30%");
  });
}

// Every answer drawn from the filtered input equals the one from the whole
// value as it was read before.
TEST(StatuslineInput, AnswersEqualThoseOfTheWholeValue) {
  const std::vector<std::string> inputs{
      claude_input("s-1"),
      claude_input("s-2", 99.5),
      "",
      "null",
      "[]",
      "\"text\"",
      "{",
      "{}",
      R"({"session_id":"a"})",
      R"({"session_id":"a","session_id":"b"})",
      R"({"session_id":["a"],"model":{"id":"x"}})",
      R"({"session_id":{"id":"a"}})",
      R"({"session_id":"a","model":{"id":"claude-sonnet-4-5-20250929"},"model":{"display_name":"Sonnet"}})",
      R"({"session_id":"a","model":{"display_name":"Only name","id":7}})",
      R"({"session_id":"a","model":[{"id":"in an array"}]})",
      R"({"session_id":"a","model":"plain"})",
      R"({"session_id":"a","model":{"id":{"id":"nested"}}})",
      R"({"session_id":"a","context_window":{"used_percentage":12.5,"used_percentage":80}})",
      R"({"session_id":"a","context_window":{"used_percentage":"12"}})",
      R"({"session_id":"a","context_window":[1,2,{"used_percentage":3}]})",
      R"({"rate_limits":{"five_hour":{"used_percentage":50,"resets_at":1741615200}}})",
      R"({"rate_limits":{"five_hour":{"used_percentage":50},"five_hour":{"resets_at":1}}})",
      R"({"rate_limits":{"seven_day":{"used_percentage":-1,"resets_at":-5},"spend_limit":{"used_percentage":1e400}}})",
      R"({"rate_limits":{"spend_limit":{"used_percentage":7,"resets_at":18446744073709551615}}})",
      R"({"rate_limits":[{"five_hour":{"used_percentage":50}}]})",
      R"({"rate_limits":{"five_hour":[50]}})",
      R"({"rate_limits":{"other":{"used_percentage":1}},"x":{"rate_limits":{"five_hour":{"used_percentage":2}}}})",
      R"({"x":[{"session_id":"deep"}],"session_id":"top"})",
      R"({"x":[[[{"model":{"id":"deep"}}]]],"session_id":"top","model":{"id":"gpt-5.3-codex"}})",
      R"({"session_id":"a"} trailing)",
      std::string(R"({"session_id":"a"})") + '\0' + "junk",
      "\xEF\xBB\xBF{\"session_id\":\"bom\"}",
      "{\"session_id\":\"\xff\"}",
      R"({"session_id":"a\u0000b","model":{"id":"\ud83d\ude00"}})",
  };
  for (const auto& input : inputs) {
    auto whole = json::parse_ordered(input);
    json::Json old_in = whole ? *whole : json::Json(nullptr);
    json::Json new_in = hook::parse_status_input(input);
    EXPECT_EQ(new_in.is_null(), old_in.is_null()) << input;
    for (bool with_stored : {false, true}) {
      Live before;
      if (with_stored) {
        before.limits = Limits{Window{5, 1}, Window{6, 2}, std::nullopt, kNow - kHour};
        before.sessions["old"] = SessionLive{"m", 1.0, kNow - kHour};
      }
      Live a = before, b = before;
      merge_status_input(a, old_in, kNow);
      merge_status_input(b, new_in, kNow);
      EXPECT_TRUE(a == b) << input;
      EXPECT_EQ(serialize_live(a), serialize_live(b)) << input;
      EXPECT_EQ(hook::status_text(old_in, a), hook::status_text(new_in, b)) << input;
    }
  }
}
