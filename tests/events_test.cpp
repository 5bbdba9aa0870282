// The readers of the event log, the live file and the acknowledgements,
// against hand-written files and against what the built kelto-hook writes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "events.h"
#include "shared/json.h"
#include "shared/live.h"
#include "shared/time.h"
#include "support.h"

using namespace kelto;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kDay = 86400000;
// 2025-03-10T12:00:00Z
constexpr uint64_t kNow = 1741608000000;

struct DataDir {
  fs::path data;
  DataDir() {
    data = test::scratch_dir() / "data";
    fs::create_directories(data);
    test::set_env("KELTO_HOME", data.string());
  }
  void day(uint64_t at, const std::string& text) const {
    test::write_file(data / "events" / (ms_to_date(at) + ".jsonl"), text);
  }
};

std::string ev(uint64_t t, const std::string& session, const std::string& extra = "") {
  return R"({"v":1,"t":)" + std::to_string(t) + R"(,"agent":"claude","event":"Stop","session":")" + session + "\"" +
         extra + "}";
}

}  // namespace

// Checks both the order of the merged events and which day files a two-day read covers.
TEST(ReadEvents, DayFilesOldestFirstAndEqualTimesKeepTheirOrder) {
  DataDir d;
  // Yesterday holds a later event first; today one with the same t as
  // yesterday's second line.
  d.day(kNow - kDay, ev(kNow - 10, "late") + "\n" + ev(kNow - 500, "y") + "\n");
  d.day(kNow, ev(kNow - 500, "t") + "\n");
  // Three days back is outside a two-day read.
  d.day(kNow - 2 * kDay, ev(kNow - 2 * kDay, "old") + "\n");
  uint64_t bad = 0;
  // With two days, only yesterday's and today's files are read, and events come back ordered by t.
  // Equal times keep their read order: y and t both have kNow - 500, and yesterday's y comes
  // first. late, at kNow - 10, ends up last even though it was the first line read.
  auto events = read_events(kNow, 2, bad);
  EXPECT_EQ(bad, 0u);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].session, "y");
  EXPECT_EQ(events[1].session, "t");
  EXPECT_EQ(events[2].session, "late");
  // The paths run oldest first and stop at two. The file three days back is not among them.
  EXPECT_EQ(event_day_files(kNow, 2),
            (std::vector<fs::path>{d.data / "events/2025-03-09.jsonl", d.data / "events/2025-03-10.jsonl"}));
}

TEST(ReadEvents, MissingTodayAndMissingFolder) {
  DataDir d;
  uint64_t bad = 0;
  // With no events folder at all the read is simply empty, not an error.
  EXPECT_TRUE(read_events(kNow, 3, bad).empty());
  // Today's file is still missing here; yesterday's file alone is enough to yield its event.
  d.day(kNow - kDay, ev(kNow - kDay, "y") + "\n");
  auto events = read_events(kNow, 3, bad);
  EXPECT_EQ(bad, 0u);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].session, "y");
}

// Each line is first judged alone by parse_event_text. Then all the lines are joined into one day
// file, to check that read_events' count of bad lines adds up to the same total.
TEST(ReadEvents, BadLinesAreCountedBlankLinesAreNot) {
  DataDir d;
  std::string good = ev(kNow, "ok");
  struct Line {
    std::string text;
    bool bad;
  } lines[] = {
      {"", false},
      {"   \t ", false},
      {"\xE3\x80\x80", false},  // ideographic space only
      {"{}", true},
      {good + " trailing", true},
      {good + " \r", false},  // whitespace after the object is fine
      {R"({"v":1,"t":5,"agent":"claude","event":"Stop","agent":"codex"})", true},  // repeated key
      {R"({"v":1,"t":5,"agent":"claude","event":"Stop","extra":{"a":1,"a":2}})", true},  // repeated deeper
      {R"({"v":1.0,"t":5,"agent":"claude","event":"Stop"})", true},
      {R"({"v":4294967296,"t":5,"agent":"claude","event":"Stop"})", true},
      {R"({"v":1,"t":-5,"agent":"claude","event":"Stop"})", true},
      {R"({"v":1,"t":5.5,"agent":"claude","event":"Stop"})", true},
      {R"({"v":1,"t":18446744073709551616,"agent":"claude","event":"Stop"})", true},
      {R"({"v":1,"t":5,"agent":3,"event":"Stop"})", true},
      {R"({"v":1,"t":5,"agent":"claude"})", true},
      {R"({"v":1,"t":5,"agent":"claude","event":"Stop","session":7})", true},
      {R"({"v":1,"t":5,"agent":"claude","event":"Stop","term":null})", true},
      {R"({"v":1,"t":5,"agent":"claude","event":"Stop","term":{"program":1}})", true},
      {R"({"v":1,"t":5,"agent":"claude","event":"Stop","keys":null})", true},
      {R"({"v":1,"t":5,"agent":"claude","event":"Stop","keys":["a",2]})", true},
      {R"({"v":1,"t":5,"agent":"claude","event":"Stop","ppid":-1})", true},
      {R"({"v":1,"t":5,"agent":"claude","event":"Stop","ppid":4294967296})", true},
      {R"([1,2])", true},
      {R"({"v":1,"t":5,"agent":"claude","event":"St)", true},  // torn append
      {"{\"v\":1,\"t\":5,\"agent\":\"cl\xff\",\"event\":\"Stop\"}", true},  // a stray byte
  };
  std::string text;
  uint64_t want_bad = 0;
  for (const auto& l : lines) {
    text += l.text + "\n";
    // A bool adds as 0 or 1, so want_bad ends as the number of lines marked bad.
    want_bad += l.bad;
    uint64_t bad = 0;
    std::vector<Event> out;
    parse_event_text(l.text, out, bad);
    EXPECT_EQ(bad, l.bad ? 1u : 0u) << l.text;
  }
  // The good line with trailing " \r" and this unterminated final line are the only two that
  // parse, which is why exactly two events with session "ok" are expected.
  text += good;  // the last line needs no line feed
  d.day(kNow, text);
  // Starting the counter at 3 shows that read_events adds to it rather than resetting it.
  uint64_t bad = 3;  // the counter belongs to the caller: it only grows
  auto events = read_events(kNow, 1, bad);
  EXPECT_EQ(bad, 3 + want_bad);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].session, "ok");
  EXPECT_EQ(events[1].session, "ok");
}

// A lone \xC3 lead byte with no continuation byte spoils only its own line. The lines on either
// side still parse, so bad is 1 and both a and b survive.
TEST(ReadEvents, InvalidUtf8CostsOneLineNotTheDay) {
  DataDir d;
  d.day(kNow, ev(kNow - 2, "a") + "\n" + "{\"v\":1,\"t\":1,\"agent\":\"\xC3\",\"event\":\"x\"}\n" + ev(kNow - 1, "b") + "\n");
  uint64_t bad = 0;
  auto events = read_events(kNow, 1, bad);
  EXPECT_EQ(bad, 1u);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].session, "a");
  EXPECT_EQ(events[1].session, "b");
}

// null on an optional member means absent, the same as leaving it out. Unknown keys are skipped at
// the top level and inside term, even when they hold nested arrays. The table above shows null is
// refused for term itself and for keys.
TEST(ReadEvents, OptionalMembersNullsAndUnknownKeys) {
  auto e = parse_event_line(
      R"({"v":1,"t":7,"agent":"codex","event":"PreToolUse","session":null,"tool":"Bash","cwd":"/w/p","log":"/l",)"
      R"("tool_use":"c1","turn":"u1","note":null,"subagent_id":"a1","subagent_type":"Explore","why":"startup",)"
      R"("ppid":null,"term":{"program":"vimo","vimo_pane":null,"tmux_pane":"%1","other":[1]},)"
      R"("keys":["cwd","tool_name"],"future":{"x":[{"y":1}]}})");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->v, 1u);
  EXPECT_EQ(e->t, 7u);
  EXPECT_EQ(e->agent, "codex");
  EXPECT_FALSE(e->session.has_value());
  EXPECT_EQ(e->tool, "Bash");
  EXPECT_EQ(e->cwd, "/w/p");
  EXPECT_EQ(e->log, "/l");
  EXPECT_EQ(e->tool_use, "c1");
  EXPECT_EQ(e->turn, "u1");
  EXPECT_FALSE(e->note.has_value());
  EXPECT_EQ(e->subagent_id, "a1");
  EXPECT_EQ(e->subagent_type, "Explore");
  EXPECT_EQ(e->why, "startup");
  EXPECT_FALSE(e->ppid.has_value());
  ASSERT_TRUE(e->term.has_value());
  EXPECT_EQ(e->term->program, "vimo");
  EXPECT_FALSE(e->term->vimo_pane.has_value());
  EXPECT_EQ(e->term->tmux_pane, "%1");
  EXPECT_FALSE(e->term->iterm_session.has_value());
  // keys keeps the names in the order the line gave them.
  EXPECT_EQ(e->keys, (std::vector<std::string>{"cwd", "tool_name"}));

  // With only the four required members, term and background stay unset and keys is empty.
  auto bare = parse_event_line(R"({"v":1,"t":7,"agent":"claude","event":"Stop"})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->term.has_value());
  EXPECT_TRUE(bare->keys.empty());
  EXPECT_FALSE(bare->background.has_value());

  // The background work a Stop left running: a count, or null for none told.
  EXPECT_EQ(parse_event_line(R"({"v":1,"t":7,"agent":"claude","event":"Stop","background":2})")->background, 2u);
  EXPECT_FALSE(parse_event_line(R"({"v":1,"t":7,"agent":"claude","event":"Stop","background":null})")
                   ->background.has_value());
  // A background of the wrong type rejects the whole line, not just that member.
  EXPECT_FALSE(parse_event_line(R"({"v":1,"t":7,"agent":"claude","event":"Stop","background":"2"})").has_value());
}

// The built hook gets JSON on stdin plus TERM_PROGRAM and TMUX_PANE in its environment. The test
// then reads back what it appended under the same data folder.
TEST(ReadEvents, ReadsWhatTheHookWrites) {
  DataDir d;
  std::string input = R"({"session_id":"s1","hook_event_name":"PreToolUse","tool_name":"Bash","cwd":"/w/p","tool_use_id":"t1"})";
  auto out = test::run_hook({"--agent", "claude", "--event", "PreToolUse"}, input,
                            {{"KELTO_HOME", d.data.string()}, {"TERM_PROGRAM", "vimo"}, {"TMUX_PANE", "%3"}});
  ASSERT_TRUE(out.started);
  uint64_t bad = 0;
  // now_ms() rather than kNow, because the hook stamps the event with the real clock and files it
  // under today's date.
  auto events = read_events(now_ms(), 1, bad);
  EXPECT_EQ(bad, 0u);
  ASSERT_EQ(events.size(), 1u);
  const Event& e = events[0];
  EXPECT_EQ(e.agent, "claude");
  EXPECT_EQ(e.event, "PreToolUse");
  EXPECT_EQ(e.session, "s1");
  EXPECT_EQ(e.tool_use, "t1");
  // ppid is only checked for presence, since its value depends on the process that ran the hook.
  EXPECT_TRUE(e.ppid.has_value());
  ASSERT_TRUE(e.term.has_value());
  EXPECT_EQ(e.term->tmux_pane, "%3");
  // The hook input object has five members, and five keys are expected.
  EXPECT_EQ(e.keys.size(), 5u);
}

// For each agent and session pair the largest t is kept, whatever the line order, so 500 beats the
// later 300. Lines with a repeated key, a wrong type, a missing session, trailing text or invalid
// UTF-8 are dropped without any count. A t of 0 is still kept.
TEST(ReadAcks, LatestTimePerAgentAndSession) {
  DataDir d;
  test::write_file(d.data / "acks.jsonl",
                   "{\"agent\":\"claude\",\"session\":\"s\",\"t\":500}\n"
                   "\n"
                   "{\"agent\":\"claude\",\"session\":\"s\",\"t\":300}\n"
                   "{\"agent\":\"codex\",\"session\":\"s\",\"t\":100,\"extra\":true}\n"
                   "{\"agent\":\"claude\",\"session\":\"s\",\"t\":900,\"t\":1}\n"       // repeated key
                   "{\"agent\":\"claude\",\"session\":\"s\",\"t\":\"999\"}\n"           // wrong type
                   "{\"agent\":\"claude\",\"t\":999}\n"                                  // missing session
                   "{\"agent\":\"claude\",\"session\":\"s\",\"t\":999} x\n"              // trailing text
                   "{\"agent\":\"claude\",\"session\":\"\xff\",\"t\":999}\n"             // invalid UTF-8
                   "{\"agent\":\"claude\",\"session\":\"u\",\"t\":0}");                 // no final line feed
  AckMap acks = read_acks();
  // AckMap compares as a whole, so any extra entry from a line that should have been dropped fails
  // the test.
  EXPECT_EQ(acks, (AckMap{{{"claude", "s"}, 500}, {{"claude", "u"}, 0}, {{"codex", "s"}, 100}}));
  EXPECT_EQ(acks_path(), d.data / "acks.jsonl");
  fs::remove(d.data / "acks.jsonl");
  // With the file gone, read_acks gives an empty map rather than failing.
  EXPECT_TRUE(read_acks().empty());
}

// Any failed check makes read_live_file return a default Live, never a partial one. Readable cases
// are also fed to parse_live directly. The cases separate a null window, which is accepted, from a
// null used_percent, which is refused. They also separate a missing sessions key, accepted, from a
// null one, refused.
TEST(ReadLiveFile, WholeFileOrNothing) {
  DataDir d;
  const std::string good_session = R"("s":{"model":"opus","context_percent":42.5,"at":5})";
  struct Case {
    const char* name;
    std::string text;
    bool readable;
  } cases[] = {
      {"full", R"({"limits":{"five_hour":{"used_percent":41.5,"resets_at":1700000000000},"seven_day":null,)"
               R"("spend":null,"at":9},"sessions":{)" + good_session + "}}",
       true},
      {"limits null, no sessions key", R"({"limits":null})", true},
      {"empty object", "{}", true},
      {"unknown keys anywhere", R"({"x":1,"limits":{"at":1,"y":2},"sessions":{"s":{"at":1,"z":3}}})", true},
      {"session without at", R"({"limits":{"five_hour":{"used_percent":1},"at":1},"sessions":{"s":{"model":"m"}}})",
       false},
      {"used_percent null", R"({"limits":{"five_hour":{"used_percent":null},"at":1},"sessions":{)" + good_session + "}}",
       false},
      {"limits without at", R"({"limits":{"five_hour":null}})", false},
      {"sessions null", R"({"sessions":null})", false},
      {"model a number", R"({"sessions":{"s":{"model":5,"at":1}}})", false},
      {"resets_at a fraction", R"({"limits":{"five_hour":{"used_percent":1,"resets_at":1.5},"at":1}})", false},
      {"repeated session id", R"({"sessions":{"s":{"at":1},"s":{"at":2}}})", false},
      {"trailing text", R"({"sessions":{}} {})", false},
      {"not an object", "[]", false},
      {"half written", R"({"limits":null,"sessions":{"s":{"mod)", false},
  };
  for (const auto& c : cases) {
    test::write_file(d.data / "claude-live.json", c.text);
    Live live = read_live_file();
    if (!c.readable) {
      // Comparing with Live{} proves nothing from a rejected file leaks through, not even its
      // well-formed parts.
      EXPECT_EQ(live, Live{}) << c.name;
      continue;
    }
    EXPECT_TRUE(parse_live(c.text).has_value()) << c.name;
  }
  // The full case is written again so its values can be checked member by member.
  test::write_file(d.data / "claude-live.json", cases[0].text);
  Live live = read_live_file();
  ASSERT_TRUE(live.limits.has_value());
  EXPECT_EQ(live.limits->at, 9u);
  ASSERT_TRUE(live.limits->five_hour.has_value());
  EXPECT_EQ(live.limits->five_hour->used_percent, 41.5);
  EXPECT_EQ(live.limits->five_hour->resets_at, 1700000000000u);
  EXPECT_FALSE(live.limits->seven_day.has_value());
  ASSERT_EQ(live.sessions.count("s"), 1u);
  EXPECT_EQ(live.sessions["s"].model, "opus");
  EXPECT_EQ(live.sessions["s"].context_percent, 42.5);
  fs::remove(d.data / "claude-live.json");
  // A missing file reads as the same empty Live as a broken one.
  EXPECT_EQ(read_live_file(), Live{});
}

// Sessions come out ordered bytewise by id: "B" (0x42) before "a" (0x61) before "b" (0x62) before
// the two-byte \xC3\xA9. Whole doubles keep a ".0", as in 42.0. A tiny value is written as 1e-07,
// and unset members inside a session are written as null.
TEST(LiveFile, WrittenFormAndRoundTrip) {
  Live live;
  live.limits = Limits{Window{41.5, 1700000000000}, std::nullopt, Window{42, std::nullopt}, 9};
  live.sessions["b"] = SessionLive{std::nullopt, std::nullopt, 2};
  live.sessions["a"] = SessionLive{"claude-opus-4-7", 42.0, 1};
  live.sessions["\xC3\xA9"] = SessionLive{"m", 0.1, 3};
  live.sessions["B"] = SessionLive{"m", 1e-7, 4};
  std::string text = serialize_live(live);
  EXPECT_EQ(text,
            R"({"limits":{"five_hour":{"used_percent":41.5,"resets_at":1700000000000},"seven_day":null,)"
            R"("spend":{"used_percent":42.0,"resets_at":null},"at":9},"sessions":{)"
            R"("B":{"model":"m","context_percent":1e-07,"at":4},)"
            R"("a":{"model":"claude-opus-4-7","context_percent":42.0,"at":1},)"
            R"("b":{"model":null,"context_percent":null,"at":2},)"
            "\"\xC3\xA9\":{\"model\":\"m\",\"context_percent\":0.1,\"at\":3}}}");
  // Parsing the written text must give back an equal Live, so the written form loses nothing the
  // reader needs.
  auto back = parse_live(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, live);
  // An empty Live still writes both top-level keys.
  EXPECT_EQ(serialize_live(Live{}), R"({"limits":null,"sessions":{}})");
}

TEST(LiveFile, NonFiniteFiguresStayReadable) {
  // What the writer puts down, the reader must take back: one odd figure
  // must not hide every other session.
  const double inf = std::numeric_limits<double>::infinity();
  Live live;
  // NaN in five_hour and infinity in seven_day each turn their whole window into null. spend stays
  // finite and is written in full.
  live.limits = Limits{Window{std::nan(""), 5}, Window{inf, std::nullopt}, Window{3, 7}, 9};
  // The -inf context_percent becomes null in the written text, so the other session in the same
  // file still parses.
  live.sessions["a"] = SessionLive{"m", -inf, 1};
  live.sessions["b"] = SessionLive{"n", 5, 2};
  std::string text = serialize_live(live);
  EXPECT_EQ(text, R"({"limits":{"five_hour":null,"seven_day":null,"spend":{"used_percent":3.0,"resets_at":7},"at":9},)"
                  R"("sessions":{"a":{"model":"m","context_percent":null,"at":1},"b":{"model":"n","context_percent":5.0,"at":2}}})");
  auto back = parse_live(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->sessions.size(), 2u);
  EXPECT_FALSE(back->sessions["a"].context_percent.has_value());
  // Window compares by value, so spend comes back exactly as 3 and 7.
  EXPECT_EQ(back->limits->spend, (Window{3, 7}));
}

// The second write must replace the first, and afterwards the folder must hold only the target
// file.
TEST(LiveFile, WriteReplacesWithoutLeavingTemporaryFiles) {
  fs::path dir = test::scratch_dir();
  Live live;
  live.sessions["s"] = SessionLive{"m", 1, 1};
  ASSERT_TRUE(write_live_file(dir / "claude-live.json", Live{}).ok());
  ASSERT_TRUE(write_live_file(dir / "claude-live.json", live).ok());
  EXPECT_EQ(load_live(dir / "claude-live.json"), live);
  EXPECT_EQ(test::names_in(dir), std::vector<std::string>{"claude-live.json"});
  // A non-empty folder sits at the target path, so the write has to report failure through its
  // status.
  fs::create_directories(dir / "folder.json/x");
  EXPECT_FALSE(write_live_file(dir / "folder.json", live).ok());
}

// A missing window and a window whose used_percent is infinite are both written as null under
// their key, not left out.
TEST(LiveFile, SerializeLimitWindow) {
  json::Json obj = json::Json::object();
  serialize_limit_window(obj, "five_hour", std::nullopt);
  serialize_limit_window(obj, "seven_day", Window{30.2, 1700000000000});
  serialize_limit_window(obj, "spend", Window{std::numeric_limits<double>::infinity(), 1});
  EXPECT_EQ(json::dump_compact(obj),
            R"({"five_hour":null,"seven_day":{"used_percent":30.2,"resets_at":1700000000000},"spend":null})");
}
