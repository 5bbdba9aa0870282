// One state machine per agent session, driven by the hook events in time
// order.
#include "board/board.h"

namespace kelto {

std::string_view state_name(SessionState s) {
  switch (s) {
    case SessionState::permission: return "permission";
    case SessionState::question: return "question";
    case SessionState::failed: return "failed";
    case SessionState::turn_done: return "turn_done";
    case SessionState::running: return "running";
    case SessionState::ended: return "ended";
  }
  return "ended";
}

namespace {

void copy_if_present(std::optional<std::string>& dst, const std::string* src) {
  if (src) dst = *src;
}

std::optional<std::string> opt(const std::string* s) { return s ? std::optional<std::string>(*s) : std::nullopt; }

const std::string* ptr(const std::optional<std::string>& s) { return s ? &*s : nullptr; }

Pending pending_of(const EventRef& ev) { return Pending{opt(ev.tool_use), opt(ev.tool)}; }

// Whether a finished tool call answers the call being waited on: ids decide
// when both carry one, else names when both carry one, else it answers.
bool answers(const Pending& p, const EventRef& ev) {
  if (p.tool_use && ev.tool_use) return *p.tool_use == *ev.tool_use;
  if (p.tool && ev.tool) return *p.tool == *ev.tool;
  return true;
}

// Claude Code names these notifications when it waits for the user in the
// middle of a turn. In its default mode it fires no PermissionRequest: the
// notification, and its registry's status, are all that tell of the wait.
bool is_wait_notice(const std::string* note) {
  return note && (*note == "permission_prompt" || *note == "agent_needs_input");
}

bool is_question(const std::string* tool) { return tool && *tool == "AskUserQuestion"; }

void resolve_pending(SessionRecord& r, const EventRef& ev) {
  if (!r.pending || answers(*r.pending, ev)) {
    r.pending.reset();
    r.set_state(SessionState::running, ev.t);
  }
}

}  // namespace

EventRef event_ref(const Event& ev) {
  EventRef r;
  r.t = ev.t;
  r.agent = &ev.agent;
  r.event = &ev.event;
  r.session = ptr(ev.session);
  r.tool = ptr(ev.tool);
  r.cwd = ptr(ev.cwd);
  r.log = ptr(ev.log);
  r.tool_use = ptr(ev.tool_use);
  r.subagent_id = ptr(ev.subagent_id);
  r.note = ptr(ev.note);
  r.background = ev.background.value_or(0);
  if (ev.agent_pid && ev.agent_start) {
    r.agent_pid = *ev.agent_pid;
    r.agent_start = &*ev.agent_start;
  }
  if (ev.term) {
    r.term_program = ptr(ev.term->program);
    for (const auto* pane : {&ev.term->vimo_pane, &ev.term->tmux_pane, &ev.term->iterm_session})
      if (*pane) {
        r.term_pane = &**pane;
        break;
      }
  }
  return r;
}

ApplyResult apply_event(SessionMap& sessions, const Event& ev) { return apply_event(sessions, event_ref(ev)); }

ApplyResult apply_event(SessionMap& sessions, const EventRef& ev) {
  if (!ev.session) return ApplyResult::no_session;

  auto it = sessions.find(std::pair<std::string_view, std::string_view>(*ev.agent, *ev.session));
  if (it == sessions.end()) {
    SessionRecord r;
    r.agent = *ev.agent;
    r.session = *ev.session;
    r.state_since = ev.t;
    r.first_event_at = ev.t;
    r.last_event_at = ev.t;
    it = sessions.emplace(SessionKey(*ev.agent, *ev.session), std::move(r)).first;
  }
  SessionRecord& r = it->second;
  r.first_event_at = std::min(r.first_event_at, ev.t);
  r.last_event_at = std::max(r.last_event_at, ev.t);

  copy_if_present(r.cwd, ev.cwd);
  copy_if_present(r.log, ev.log);
  copy_if_present(r.term_program, ev.term_program);
  copy_if_present(r.term_pane, ev.term_pane);
  if (ev.agent_pid != 0 && ev.agent_start) r.process = AgentProcess{ev.agent_pid, *ev.agent_start};

  const std::string& name = *ev.event;
  const uint64_t t = ev.t;
  const uint32_t pid = ev.agent_pid;
  auto process_waits = [&] {
    if (pid != 0) r.process_waits[pid] = SessionRecord::ProcessWait{r.state, r.state_since, r.pending};
  };
  auto process_answered = [&] {
    if (pid == 0) return;
    auto w = r.process_waits.find(pid);
    if (w != r.process_waits.end() && (!w->second.pending || answers(*w->second.pending, ev))) r.process_waits.erase(w);
  };
  if (name == "Stop" || name == "StopFailure") {
    // A turn that leaves background work running has ended, and what it said
    // is there to read, but the session is not done: it works until that
    // work ends (the registry's idle, or the next turn's end).
    r.background = name == "Stop" && ev.background > 0;
    r.set_state(name == "Stop" ? (r.background ? SessionState::running : SessionState::turn_done)
                               : SessionState::failed,
                t);
    r.pending.reset();
    r.needs_ack = true;
    r.turn_done_at = t;
    r.process_waits.erase(pid);
    r.process_turns.erase(pid);
  } else if (name == "UserPromptSubmit") {
    r.process_waits.erase(pid);
    std::erase_if(r.calls, [&](const auto& c) { return c.second == pid; });
    if (pid != 0) r.process_turns[pid] = t;
    r.set_state(SessionState::running, t);
    r.needs_ack = false;
    r.background = false;
    r.pending.reset();
    r.turn_started_at = t;
    r.turn_errors = 0;
  } else if (name == "PermissionRequest") {
    // Claude Code asks leave to show a question too: it is still a question.
    r.set_state(is_question(ev.tool) ? SessionState::question : SessionState::permission, t);
    r.pending = pending_of(ev);
    process_waits();
  } else if (name == "PreToolUse" && is_question(ev.tool)) {
    if (ev.tool_use && pid != 0) r.calls.insert_or_assign(*ev.tool_use, pid);
    r.set_state(SessionState::question, t);
    r.pending = pending_of(ev);
    process_waits();
  } else if (name == "PreToolUse" || name == "PreCompact" || name == "PostCompact") {
    if (name == "PreToolUse" && ev.tool_use && pid != 0) r.calls.insert_or_assign(*ev.tool_use, pid);
    if (!r.pending) r.set_state(SessionState::running, t);
  } else if (name == "PostToolUse" || name == "PermissionDenied") {
    process_answered();
    resolve_pending(r, ev);
  } else if (name == "PostToolUseFailure") {
    ++r.turn_errors;
    process_answered();
    resolve_pending(r, ev);
  } else if (name == "SessionStart") {
    r.process_waits.erase(pid);
    r.process_turns.erase(pid);
    if (r.state == SessionState::ended) {
      r.state = SessionState::turn_done;
      r.state_since = t;
    }
  } else if (name == "SessionEnd") {
    r.process_waits.erase(pid);
    r.process_turns.erase(pid);
    std::erase_if(r.calls, [&](const auto& c) { return c.second == pid; });
    r.set_state(SessionState::ended, t);
    r.pending.reset();
    r.subagents.clear();
    r.background = false;
  } else if (name == "Notification") {
    // A wait is only news during a turn: one told of after the turn ended
    // came late, and the user has already answered.
    const bool waits = r.state == SessionState::permission || r.state == SessionState::question;
    if (!is_wait_notice(ev.note) || (!waits && r.state != SessionState::running)) return ApplyResult::ignored;
    if (!waits) {
      r.set_state(SessionState::permission, t);
      // The call it waits on is not named: the next tool result answers it,
      // and a tool merely starting meanwhile does not.
      if (!r.pending) r.pending = Pending{};
    }
    if (pid != 0 && !r.process_waits.count(pid)) process_waits();
  } else if (name == "SubagentStart" || name == "SubagentStop") {
    if (ev.subagent_id) {
      if (name == "SubagentStart")
        r.subagents.insert(*ev.subagent_id);
      else
        r.subagents.erase(*ev.subagent_id);
    }
    return ApplyResult::applied;
  } else {
    return ApplyResult::unknown_event;
  }
  r.note_state_event(ev.agent_pid, t);
  if (name != "SessionStart" && name != "SessionEnd") r.turn_owner = pid;
  return ApplyResult::applied;
}

}  // namespace kelto
