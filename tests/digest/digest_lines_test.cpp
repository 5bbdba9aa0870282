// Every kind of user-role line the two clients write, as recorded from
// them (tests/digest/fixtures/lines/, README.md there), read by the digest:
// which lines are requests, in what words, which are stopped. Each fixture
// is read whole, then cut at local midnight just before its line of the
// kind: the day before and the day after each hold the requests made in
// them, a stopped request stays stopped on its own day, and neither day
// gains a request for the other's.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include <fmt/format.h>

#include "digest/digest.h"
#include "digest/digest_batch.h"
#include "git_support.h"
#include "shared/text.h"
#include "transcripts.h"

using namespace kelto;

namespace {

namespace fs = std::filesystem;
using json::Json;

constexpr uint64_t kDayMs = 86400000;

struct Want {
  size_t line = 0;  // the line that makes the request
  std::string text;
  bool stopped = false;
};

struct LineCase {
  std::string name, client, kind;
  size_t cut = 0;  // the line of the kind
  std::vector<Want> requests;
  uint64_t denials = 0;  // permissions the user declined, on the day of their request
};

std::vector<LineCase> cases() {
  const fs::path dir = fs::path(KELTO_TEST_DATA) / "digest" / "fixtures" / "lines";
  auto parsed = json::parse_ordered(test::read_file(dir / "truth.json"));
  EXPECT_TRUE(parsed) << parsed.error();
  std::vector<LineCase> out;
  if (!parsed) return out;
  for (const Json& c : *parsed) {
    LineCase lc;
    lc.name = c.at("fixture").get<std::string>();
    lc.client = c.at("client").get<std::string>();
    lc.kind = c.at("kind").get<std::string>();
    lc.cut = c.at("cut").get<size_t>();
    for (const Json& r : c.at("requests"))
      lc.requests.push_back({r.at("line").get<size_t>(), r.at("text").get<std::string>(), r.value("stopped", false)});
    lc.denials = c.value("denials", uint64_t{0});
    out.push_back(std::move(lc));
  }
  return out;
}

// The moment of each line of a fixture (0 for a line without one).
std::vector<uint64_t> line_moments(const std::string& text) {
  std::vector<uint64_t> out;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    auto line = json::parse_ordered(std::string_view(text).substr(at, end - at));
    uint64_t moment = 0;
    if (line && line->is_object() && line->contains("timestamp") && (*line)["timestamp"].is_string())
      moment = parse_rfc3339_ms((*line)["timestamp"].get<std::string>()).value_or(0);
    out.push_back(moment);
    at = end + 1;
  }
  return out;
}

// The requests a client's reader finds in `window`, as "text[ · stopped]";
// the turn of work seen before a window's first request is no request and
// is never the stopped one.
std::vector<std::string> requests_of(const LineCase& c, const std::optional<SessionDigest>& s) {
  std::vector<std::string> out;
  if (!s) return out;
  for (const Turn& t : s->turns) {
    if (t.prompt == kContinuedPrompt) {
      EXPECT_FALSE(t.interrupted) << c.name << ": work before the window's first request marked stopped";
      continue;
    }
    out.push_back(t.prompt + (t.interrupted ? " · stopped" : ""));
  }
  return out;
}

std::optional<SessionDigest> session_in(const LineCase& c, const fs::path& file, const DayWindow& window) {
  if (c.client == "codex") return read_codex_session(file, window, 0);
  MessageIdSet seen;
  return read_claude_session(file, window, 0, seen, {});
}

std::vector<std::string> requests_in(const LineCase& c, const fs::path& file, const DayWindow& window) {
  return requests_of(c, session_in(c, file, window));
}

// The declined permissions a window holds, and its tool errors.
std::pair<uint64_t, uint64_t> stops_in(const LineCase& c, const fs::path& file, const DayWindow& window) {
  auto s = session_in(c, file, window);
  return s ? std::pair{s->denials, s->tool_errors} : std::pair<uint64_t, uint64_t>{0, 0};
}

// The same, for Claude Code's transcripts read once for several windows
// (as the usage report reads them).
std::vector<std::vector<std::string>> requests_in_one_read(const LineCase& c, const fs::path& file,
                                                           const std::vector<DayWindow>& windows) {
  auto reads = read_claude_file_windows(file, windows);
  std::vector<std::vector<std::string>> out;
  if (!reads) return out;
  for (size_t i = 0; i < windows.size(); ++i) {
    MessageIdSet seen;
    auto s = book_claude_usage(std::move((*reads)[i]), windows[i], 0, seen);
    if (s && s->activity.empty()) s.reset();
    out.push_back(requests_of(c, s));
  }
  return out;
}

TEST(ClientLines, EveryKindAsTheDigestReadsIt) {
  const std::vector<LineCase> all = cases();
  ASSERT_FALSE(all.empty());
  const fs::path dir = fs::path(KELTO_TEST_DATA) / "digest" / "fixtures" / "lines";
  for (const LineCase& c : all) {
    SCOPED_TRACE(c.name + " (" + c.kind + ")");
    const std::string text = test::fill_placeholders(test::read_file(dir / (c.name + ".jsonl")), "/w/proj");
    const std::vector<uint64_t> moments = line_moments(text);
    ASSERT_LT(c.cut, moments.size());
    const uint64_t cut = moments[c.cut];
    ASSERT_NE(cut, 0u);
    const fs::path file = test::scratch_dir() / (c.name + ".jsonl");
    test::write_file(file, text);
    // Long since written to: a request left without an answer at its end
    // was taken back.
    test::set_mtime_ms(file, *parse_rfc3339_ms("2020-01-01T00:00:00Z"));

    std::vector<std::string> whole, before, after;
    for (const Want& w : c.requests) {
      ASSERT_LT(w.line, moments.size());
      const std::string seen = w.text + (w.stopped ? " · stopped" : "");
      whole.push_back(seen);
      (moments[w.line] < cut ? before : after).push_back(seen);
    }
    const DayWindow day_before{cut - 10 * kDayMs, cut}, day_after{cut, cut + 10 * kDayMs};
    EXPECT_EQ(requests_in(c, file, {cut - 10 * kDayMs, cut + 10 * kDayMs}), whole) << "read whole";
    EXPECT_EQ(requests_in(c, file, day_before), before) << "the day before midnight";
    EXPECT_EQ(requests_in(c, file, day_after), after) << "the day after midnight";
    if (c.client == "claude") {
      EXPECT_EQ(requests_in_one_read(c, file, {day_before, day_after}),
                (std::vector<std::vector<std::string>>{before, after}))
          << "both days in one read";
    }
    // A declined call belongs to its request's day, the call's error with
    // it; its line of the kind comes after the request.
    EXPECT_EQ(stops_in(c, file, {cut - 10 * kDayMs, cut + 10 * kDayMs}).first, c.denials) << "declined, read whole";
    if (c.denials) {
      EXPECT_EQ(stops_in(c, file, day_before).first, c.denials) << "declined, on the request's day";
      EXPECT_EQ(stops_in(c, file, day_after), (std::pair<uint64_t, uint64_t>{0, 0})) << "nothing on the next day";
    }
  }
}

// ---------------------------------------------------------------------------
// Whole terminal sessions and the clients' own record of what was typed in
// them (`history.jsonl`, beside the recordings in claude-terminal/ and
// codex-terminal/): every typed prompt the model answered is one request
// with that text, in the session it was typed in, and nothing else is.

const fs::path kLines = fs::path(KELTO_TEST_DATA) / "digest" / "fixtures" / "lines";
constexpr const char* kProject = "/w/proj";

// A scratch home holding the recorded files of `folder` where the client
// keeps them, Codex's home set to it.
struct Terminal {
  fs::path dir = fs::canonical(test::scratch_dir());
  DigestSources sources;

  explicit Terminal(const char* folder) {
    test::isolate_git(dir / "home");
    test::set_env("CODEX_HOME", (dir / "codex").string());
    sources.claude_dirs = {dir / "claude"};
    std::string key = kProject;
    for (char& ch : key)
      if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '-';
    for (const auto& e : fs::directory_iterator(kLines / folder)) {
      const std::string name = e.path().filename().string();
      if (name == "history.jsonl") continue;
      const fs::path to = name.starts_with("rollout-") ? dir / "codex" / "sessions" / "2026" / "12" / "17" / name
                                                       : dir / "claude" / "projects" / key / name;
      test::write_file(to, test::fill_placeholders(test::read_file(e.path()), kProject));
    }
  }

  std::map<std::string, std::vector<std::string>> requests() const {
    auto day = compute_day_digest("2026-12-17", 0, sources);
    EXPECT_TRUE(day);
    std::map<std::string, std::vector<std::string>> out;
    if (!day) return out;
    for (const ProjectDigest& p : day->projects)
      for (const SessionDigest& s : p.sessions) {
        EXPECT_FALSE(out.contains(s.session)) << s.session << " listed twice";
        std::vector<std::string>& list = out[s.session];
        for (const Turn& t : s.turns)
          if (t.prompt != kContinuedPrompt) list.push_back(t.prompt);
      }
    return out;
  }
};

// The history's lines, each as the client shows the prompt (a long paste
// as what was pasted), by session, in the order typed.
std::map<std::string, std::vector<std::string>> history(const char* folder, const char* id_key, const char* text_key) {
  std::map<std::string, std::vector<std::string>> out;
  const std::string text = test::read_file(kLines / folder / "history.jsonl");
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    auto line = json::parse_ordered(std::string_view(text).substr(at, end - at));
    at = end + 1;
    if (!line) continue;
    std::string shown = (*line)[text_key].get<std::string>();
    if (line->contains("pastedContents"))
      for (const auto& [n, pasted] : (*line)["pastedContents"].items()) {
        const std::string label = "[Pasted text #" + n + " ";
        size_t from = shown.find(label);
        if (from == std::string::npos) continue;
        shown.replace(from, shown.find(']', from) + 1 - from, pasted["content"].get<std::string>() + " ");
      }
    out[(*line)[id_key].get<std::string>()].push_back(shown);
  }
  return out;
}

TEST(ClientLines, ClaudeTerminalRequestsAreTheTypedPromptsTheModelAnswered) {
  // What the recording typed that Claude Code answers itself, from its `/`
  // menu: none of it goes to the model.
  const std::set<std::string> answered_by_client = {"/cost", "/compact", "/exit", "/branch"};
  std::map<std::string, std::vector<std::string>> want;
  for (const auto& [session, typed] : history("claude-terminal", "sessionId", "display"))
    for (const std::string& t : typed)
      if (!answered_by_client.contains(t)) want[session].push_back(text::clip_text(t, kPromptClip));
  // The session, its fork (`--resume --fork-session`) and that one's
  // `/branch`, each beginning with copies of the lines before: every copy
  // stays its maker's.
  ASSERT_EQ(want.size(), 3u);
  EXPECT_EQ(Terminal("claude-terminal").requests(), want);
}

TEST(ClientLines, CodexTerminalRequestsAreTheTypedPromptsTheModelAnswered) {
  std::map<std::string, std::vector<std::string>> want;
  for (const auto& [session, typed] : history("codex-terminal", "session_id", "text"))
    for (const std::string& t : typed) {
      // Codex runs a `!` command itself. For `/init` its history keeps the
      // prompt Codex wrote, and `/review` not at all: the user typed the
      // command.
      if (t.starts_with("!")) continue;
      want[session].push_back(t.starts_with("Generate a file named AGENTS.md") ? "/init"
                                                                               : text::clip_text(t, kPromptClip));
    }
  want["01a28365-a989-74f3-82d3-ffbabd994c82"].push_back("/review");
  // The review's thread, in a file of its own, is no session of its own.
  ASSERT_EQ(want.size(), 2u);
  EXPECT_EQ(Terminal("codex-terminal").requests(), want);
}

// Each message's tokens, by the transcripts that wrote it as their own
// (no `requestSessionId` or `forkedFrom` naming another session).
std::map<std::string, uint64_t> own_tokens(const fs::path& dir) {
  std::map<std::string, uint64_t> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() != ".jsonl" || e.path().filename() == "history.jsonl") continue;
    const std::string own = e.path().stem().string();
    std::set<std::string> ids;
    const std::string text = test::read_file(e.path());
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      auto line = json::parse_ordered(std::string_view(text).substr(at, end - at));
      at = end + 1;
      if (!line || line->value("type", "") != "assistant") continue;
      if (line->value("requestSessionId", own) != own) continue;
      if (line->contains("forkedFrom") && (*line)["forkedFrom"].value("sessionId", own) != own) continue;
      const Json& m = (*line)["message"];
      if (m.value("model", "").starts_with("<") || !m.contains("usage")) continue;
      // A message written over several lines counts once.
      if (!ids.insert(m.value("id", "")).second) continue;
      const Json& u = m["usage"];
      out[own] += u.value("input_tokens", uint64_t{0}) + u.value("output_tokens", uint64_t{0}) +
                  u.value("cache_read_input_tokens", uint64_t{0}) + u.value("cache_creation_input_tokens", uint64_t{0});
    }
  }
  return out;
}

TEST(ClientLines, AForkedSessionsCopiesCountOnceWithTheSessionThatMadeThem) {
  Terminal t("claude-terminal");
  const auto tokens = own_tokens(kLines / "claude-terminal");
  auto day = compute_day_digest("2026-12-17", 0, t.sources);
  ASSERT_TRUE(day);
  uint64_t sum = 0;
  for (const ProjectDigest& p : day->projects)
    for (const SessionDigest& s : p.sessions) {
      SCOPED_TRACE(s.session);
      ASSERT_TRUE(tokens.contains(s.session));
      EXPECT_EQ(s.usage.tokens.total(), tokens.at(s.session));
      EXPECT_GT(s.usage.cost, 0.0) << "the session that made the calls pays for them";
      sum += s.usage.tokens.total();
    }
  EXPECT_EQ(day->metrics.usage->tokens.total(), sum);
  EXPECT_EQ(day->metrics.prompts, 20u);

  // With the session's own transcript gone, its fork is the only record
  // of the lines it copied: they count there, once (the branch of the fork
  // still leaves them to the fork).
  std::string key = kProject;
  for (char& ch : key)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '-';
  fs::remove(t.dir / "claude" / "projects" / key / "f027a9b8-7f26-48f9-81e0-f7e121479b1b.jsonl");
  auto requests = t.requests();
  EXPECT_EQ(requests["7a208107-4b7f-436e-8b48-f0b2e1fe6869"], (std::vector<std::string>{"PLAIN in the branch"}));
  const std::vector<std::string>& fork = requests["b00db2c3-ddd1-4ad3-a6fc-02bda686d413"];
  ASSERT_EQ(fork.size(), 7u);
  EXPECT_EQ(fork.front(), "PLAIN after the compaction");
  EXPECT_EQ(fork.back(), "PLAIN in the forked session");
  auto gone = compute_day_digest("2026-12-17", 0, t.sources);
  ASSERT_TRUE(gone);
  uint64_t total = 0;
  for (const ProjectDigest& p : gone->projects)
    for (const SessionDigest& s : p.sessions) {
      total += s.usage.tokens.total();
      if (s.session == "b00db2c3-ddd1-4ad3-a6fc-02bda686d413") {
        EXPECT_TRUE(s.copies.counted);
        EXPECT_EQ(s.copies.from, (std::vector<std::string>{"f027a9b8-7f26-48f9-81e0-f7e121479b1b"}));
        EXPECT_EQ(s.copies.usage.tokens.total() + tokens.at(s.session), s.usage.tokens.total());
      }
    }
  EXPECT_EQ(total, gone->metrics.usage->tokens.total());
}

}  // namespace
