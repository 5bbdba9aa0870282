/*
 * Tests that replay hook events through apply_event and check the SessionRecord it builds: state
 * and its clock, the pending call, acknowledgement, turn error counts, subagents, place and
 * terminal fields, and how records are keyed. Compact E rows become Event values through make,
 * which by default gives them session "s1" and agent "claude". replay feeds a list of rows into a
 * fresh SessionMap and returns the single record they all land in.
 */
#include <gtest/gtest.h>

#include "board/board.h"

using namespace kelto;

namespace {

// Positional row for one event, so brace order matters: {3, "Notification", N, N, N,
// "permission_prompt"} leaves tool, tool_use and subagent null and puts the text in note.
struct E {
  uint64_t t;
  const char* event;
  const char* tool = nullptr;
  const char* tool_use = nullptr;
  const char* subagent = nullptr;
  const char* note = nullptr;
};

// Null row fields are skipped, so the Event's optional members stay empty rather than holding an
// empty string. Passing nullptr as session yields an event with no session at all.
Event make(const E& e, const char* session = "s1", const char* agent = "claude") {
  Event ev;
  ev.t = e.t;
  ev.agent = agent;
  ev.event = e.event;
  if (session) ev.session = session;
  if (e.tool) ev.tool = e.tool;
  if (e.tool_use) ev.tool_use = e.tool_use;
  if (e.subagent) ev.subagent_id = e.subagent;
  if (e.note) ev.note = e.note;
  return ev;
}

// Every row shares one session and agent, so exactly one record is expected. The returned copy
// relies on at least one row having created it.
SessionRecord replay(const std::vector<E>& events) {
  SessionMap m;
  for (const auto& e : events) apply_event(m, make(e));
  EXPECT_EQ(m.size(), 1u);
  return m.begin()->second;
}

}  // namespace

// Known and unknown names alike are refused without a session, and no record is created.
TEST(BoardState, EventWithoutSessionTouchesNothing) {
  SessionMap m;
  for (const char* name : {"Stop", "UserPromptSubmit", "Whatever"})
    EXPECT_EQ(apply_event(m, make({10, name}, nullptr)), ApplyResult::no_session);
  EXPECT_TRUE(m.empty());
}

// An unknown name still creates the record, in turn_done with all three clocks at 50 and needs_ack
// false.
TEST(BoardState, NewRecordAndResults) {
  SessionMap m;
  EXPECT_EQ(apply_event(m, make({50, "Mystery"})), ApplyResult::unknown_event);
  const SessionRecord& r = m.begin()->second;
  EXPECT_EQ(r.state, SessionState::turn_done);
  EXPECT_EQ(r.state_since, 50u);
  EXPECT_EQ(r.first_event_at, 50u);
  EXPECT_EQ(r.last_event_at, 50u);
  EXPECT_FALSE(r.needs_ack);

  // A Notification whose note is not one of the wait notices returns ignored, yet still advances
  // last_event_at to 70 and takes the cwd, leaving state_since at 50.
  Event n = make({70, "Notification"});
  n.cwd = "/w/app";
  EXPECT_EQ(apply_event(m, n), ApplyResult::ignored);
  EXPECT_EQ(r.last_event_at, 70u);
  EXPECT_EQ(r.state_since, 50u);
  EXPECT_EQ(r.cwd, "/w/app");

  // An older event only moves the first time back.
  EXPECT_EQ(apply_event(m, make({20, "Stop"})), ApplyResult::applied);
  // first_event_at takes the minimum (50 to 20), while last_event_at keeps the maximum (70).
  EXPECT_EQ(r.first_event_at, 20u);
  EXPECT_EQ(r.last_event_at, 70u);

  // Case matters in event names.
  EXPECT_EQ(apply_event(m, make({80, "stop"})), ApplyResult::unknown_event);
}

// Table of replays; each case starts from an empty map and checks the final state, state_since and
// pending.
TEST(BoardState, Transitions) {
  // Shorthand for skipped positional fields in the Notification rows.
  constexpr const char* N = nullptr;
  struct Case {
    const char* what;
    std::vector<E> events;
    SessionState state;
    uint64_t since;
    std::optional<Pending> pending;
  };
  // A pending call with id "a" on Bash; Pending{} below is a wait from a notice, with neither id
  // nor tool known.
  const Pending bash_a{"a", "Bash"};
  // Reading the cases: re-entering the same state keeps state_since (two Stops give 1), a pending
  // id must match exactly, a bare name matches only when no id is pending, and a result with no
  // tool answers anything.
  const Case cases[] = {
      {"prompt", {{1, "UserPromptSubmit"}}, SessionState::running, 1, std::nullopt},
      {"stop on turn_done keeps its clock", {{1, "Stop"}, {5, "Stop"}}, SessionState::turn_done, 1, std::nullopt},
      {"failure", {{1, "UserPromptSubmit"}, {3, "StopFailure"}}, SessionState::failed, 3, std::nullopt},
      {"permission", {{1, "UserPromptSubmit"}, {2, "PermissionRequest", "Bash", "a"}}, SessionState::permission, 2,
       bash_a},
      {"other id does not answer",
       {{1, "PermissionRequest", "Bash", "a"}, {2, "PostToolUse", "Bash", "b"}},
       SessionState::permission,
       1,
       bash_a},
      {"names answer without a pending id",
       {{1, "PermissionRequest", "Bash"}, {2, "PostToolUse", "Bash", "x"}},
       SessionState::running,
       2,
       std::nullopt},
      {"other name does not answer",
       {{1, "PermissionRequest", "Bash"}, {2, "PostToolUse", "Read", "x"}},
       SessionState::permission,
       1,
       Pending{std::nullopt, "Bash"}},
      {"a bare result answers", {{1, "PermissionRequest", "Bash", "a"}, {2, "PostToolUse"}}, SessionState::running, 2,
       std::nullopt},
      {"denial answers", {{1, "PermissionRequest", "Bash", "a"}, {2, "PermissionDenied", "Bash", "a"}},
       SessionState::running, 2, std::nullopt},
      {"PreToolUse while pending", {{1, "PermissionRequest", "Bash", "a"}, {2, "PreToolUse", "Read"}},
       SessionState::permission, 1, bash_a},
      {"PreCompact while pending", {{1, "PermissionRequest", "Bash", "a"}, {2, "PreCompact"}},
       SessionState::permission, 1, bash_a},
      {"PreToolUse runs", {{1, "Stop"}, {2, "PreToolUse", "Read"}}, SessionState::running, 2, std::nullopt},
      {"PostCompact runs", {{1, "Stop"}, {2, "PostCompact"}}, SessionState::running, 2, std::nullopt},
      {"question", {{1, "UserPromptSubmit"}, {2, "PreToolUse", "AskUserQuestion", "q"}}, SessionState::question, 2,
       Pending{"q", "AskUserQuestion"}},
      {"answered question", {{2, "PreToolUse", "AskUserQuestion", "q"}, {3, "PostToolUse", "AskUserQuestion", "q"}},
       SessionState::running, 3, std::nullopt},
      {"tool result with nothing pending", {{1, "Stop"}, {4, "PostToolUse", "Bash", "z"}}, SessionState::running, 4,
       std::nullopt},
      {"start on running", {{1, "UserPromptSubmit"}, {5, "SessionStart"}}, SessionState::running, 1, std::nullopt},
      {"start on ended", {{1, "SessionEnd"}, {5, "SessionStart"}}, SessionState::turn_done, 5, std::nullopt},
      {"end drops the pending call", {{1, "PermissionRequest", "Bash", "a"}, {3, "SessionEnd"}}, SessionState::ended, 3,
       std::nullopt},
      {"stop drops the pending call", {{1, "PermissionRequest", "Bash", "a"}, {3, "Stop"}}, SessionState::turn_done, 3,
       std::nullopt},
      // Claude Code's default mode tells of a wait only by a notification.
      {"approval notice in a turn", {{1, "UserPromptSubmit"}, {2, "PreToolUse", "Bash", "a"}, {3, "Notification", N, N, N, "permission_prompt"}},
       SessionState::permission, 3, Pending{}},
      {"input notice in a turn", {{1, "UserPromptSubmit"}, {3, "Notification", N, N, N, "agent_needs_input"}},
       SessionState::permission, 3, Pending{}},
      {"a starting tool keeps the wait",
       {{1, "UserPromptSubmit"}, {3, "Notification", N, N, N, "permission_prompt"}, {4, "PreToolUse", "Read", "b"}},
       SessionState::permission, 3, Pending{}},
      {"any tool result ends it",
       {{1, "UserPromptSubmit"}, {3, "Notification", N, N, N, "permission_prompt"}, {4, "PostToolUse", "Read", "b"}},
       SessionState::running, 4, std::nullopt},
      {"the prompt ends it",
       {{1, "UserPromptSubmit"}, {3, "Notification", N, N, N, "permission_prompt"}, {4, "UserPromptSubmit"}},
       SessionState::running, 4, std::nullopt},
      {"a notice keeps the named call",
       {{1, "PermissionRequest", "Bash", "a"}, {3, "Notification", N, N, N, "permission_prompt"}},
       SessionState::permission, 1, bash_a},
      {"a notice keeps a question",
       {{1, "PreToolUse", "AskUserQuestion", "q"}, {3, "Notification", N, N, N, "agent_needs_input"}},
       SessionState::question, 1, Pending{"q", "AskUserQuestion"}},
      {"a notice after the turn came late", {{1, "Stop"}, {3, "Notification", N, N, N, "permission_prompt"}},
       SessionState::turn_done, 1, std::nullopt},
      {"other notices change nothing", {{1, "UserPromptSubmit"}, {3, "Notification", N, N, N, "idle_prompt"}},
       SessionState::running, 1, std::nullopt},
  };
  // SCOPED_TRACE tags each failure with the case label, because the loop body is shared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SessionRecord r = replay(c.events);
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.state_since, c.since);
    EXPECT_EQ(r.pending, c.pending);
  }
}

// Both failures count, with or without a tool name, giving 2. Stop at 4 sets turn_done_at and
// needs_ack, and turn_started_at stays at the prompt's 1.
TEST(BoardState, AcknowledgementTurnTimesAndErrors) {
  SessionRecord r = replay({{1, "UserPromptSubmit"}, {2, "PostToolUseFailure", "Bash"}, {3, "PostToolUseFailure"},
                            {4, "Stop"}});
  EXPECT_EQ(r.turn_errors, 2u);
  EXPECT_TRUE(r.needs_ack);
  EXPECT_EQ(r.turn_done_at, 4u);
  EXPECT_EQ(r.turn_started_at, 1u);

  // The end of the session leaves the finished turn waiting to be seen.
  r = replay({{1, "Stop"}, {2, "SessionEnd"}});
  EXPECT_TRUE(r.needs_ack);
  EXPECT_EQ(r.turn_done_at, 1u);

  // A new prompt clears it and starts counting errors again.
  r = replay({{1, "PostToolUseFailure"}, {2, "StopFailure"}, {3, "UserPromptSubmit"}});
  EXPECT_FALSE(r.needs_ack);
  EXPECT_EQ(r.turn_errors, 0u);
  EXPECT_EQ(r.turn_done_at, 2u);
  EXPECT_EQ(r.turn_started_at, 3u);

  // A failed call that does not answer the pending one still counts.
  r = replay({{1, "PermissionRequest", "Bash", "a"}, {2, "PostToolUseFailure", "Bash", "b"}});
  EXPECT_EQ(r.turn_errors, 1u);
  EXPECT_EQ(r.state, SessionState::permission);
}

// A SubagentStart without an id adds nothing, and the stop of "c" removes it, leaving the ordered
// set {a, b}. SessionEnd empties the set.
TEST(BoardState, Subagents) {
  SessionRecord r = replay({{1, "SubagentStart", nullptr, nullptr, "b"},
                            {2, "SubagentStart", nullptr, nullptr, "a"},
                            {3, "SubagentStart"},
                            {4, "SubagentStart", nullptr, nullptr, "c"},
                            {5, "SubagentStop", nullptr, nullptr, "c"}});
  EXPECT_EQ(r.subagents, (std::set<std::string>{"a", "b"}));
  r = replay({{1, "SubagentStart", nullptr, nullptr, "a"}, {2, "SessionEnd"}});
  EXPECT_TRUE(r.subagents.empty());
}

// Term fields merge one by one, and absent ones keep earlier values, so the program stays tmux.
TEST(BoardState, PlaceAndTerminal) {
  SessionMap m;
  Event a = make({1, "SessionStart"});
  a.cwd = "/w/one";
  a.log = "/t/s1.jsonl";
  // The pane comes from the second field when present, else the third, else the fourth. Here the
  // third gives "%3", event c (fourth only) gives "w1t0p0", and event d gives "vimo-7".
  a.term = Term{"tmux", std::nullopt, "%3", "w0t0p0"};
  apply_event(m, a);
  const SessionRecord& r = m.begin()->second;
  EXPECT_EQ(r.term_program, "tmux");
  EXPECT_EQ(r.term_pane, "%3");

  // An event with no cwd, log or term keeps the stored values.
  Event b = make({2, "Stop"});  // carries nothing: nothing is cleared
  apply_event(m, b);
  EXPECT_EQ(r.cwd, "/w/one");
  EXPECT_EQ(r.log, "/t/s1.jsonl");
  EXPECT_EQ(r.term_pane, "%3");

  Event c = make({3, "Stop"});
  c.term = Term{std::nullopt, std::nullopt, std::nullopt, "w1t0p0"};
  c.cwd = "/w/two";
  apply_event(m, c);
  EXPECT_EQ(r.term_pane, "w1t0p0");
  EXPECT_EQ(r.term_program, "tmux");
  EXPECT_EQ(r.cwd, "/w/two");

  Event d = make({4, "Stop"});
  d.term = Term{std::nullopt, "vimo-7", "%9", "x"};
  apply_event(m, d);
  EXPECT_EQ(r.term_pane, "vimo-7");
}

// The same session id under two agents yields two records. Iteration runs in agent order, then
// session order, as the expected key list shows.
TEST(BoardState, SessionsAreKeyedByAgentAndSession) {
  SessionMap m;
  apply_event(m, make({1, "Stop"}, "s1", "codex"));
  apply_event(m, make({1, "Stop"}, "s1", "claude"));
  apply_event(m, make({1, "Stop"}, "s0", "codex"));
  std::vector<std::pair<std::string, std::string>> keys;
  for (const auto& [k, r] : m) keys.emplace_back(r.agent, r.session);
  EXPECT_EQ(keys, (std::vector<std::pair<std::string, std::string>>{{"claude", "s1"}, {"codex", "s0"}, {"codex", "s1"}}));
}
