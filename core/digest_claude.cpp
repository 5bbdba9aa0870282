// Turns and texts of a session while its transcript is read.

#include <algorithm>

#include <fmt/format.h>

#include "digest.h"
#include "shared/text.h"

namespace kelto {

// Makes a turn at `moment` with kContinuedPrompt when none exists yet, so activity and errors seen
// before any request still land in a turn.
Turn& current_turn(SessionDigest& s, uint64_t moment) {
  if (s.turns.empty()) {
    Turn t;
    t.start = moment;
    t.prompt = std::string(kContinuedPrompt);
    s.turns.push_back(std::move(t));
  }
  return s.turns.back();
}

// Records the moment twice: in the session's list and in its current turn.
void note_activity(SessionDigest& s, uint64_t moment) {
  s.activity.push_back(moment);
  current_turn(s, moment).activity.push_back(moment);
}

void start_turn(SessionDigest& s, uint64_t moment, std::string_view request) {
  Turn t;
  t.start = moment;
  t.prompt = text::clip_text(request, kPromptClip);
  s.turns.push_back(std::move(t));
  // Noting the start as activity after the push lands it in the new turn, so finish_turns keeps
  // that turn.
  note_activity(s, moment);
}

void finish_turns(SessionDigest& s) {
  // Turns with no activity are dropped first, which is what makes dereferencing max_element below
  // safe; end is the latest moment, not the last one recorded.
  std::erase_if(s.turns, [](const Turn& t) { return t.activity.empty(); });
  for (Turn& t : s.turns) t.end = *std::max_element(t.activity.begin(), t.activity.end());
}

void add_tool_error(SessionDigest& s, uint64_t moment, std::string_view label, std::string_view error) {
  s.tool_errors = saturating_add(s.tool_errors, 1);
  Turn& turn = current_turn(s, moment);
  turn.tool_errors = saturating_add(turn.tool_errors, 1);
  // The counts rise on every error, but only the first kTurnErrorsKept texts of a turn are stored.
  if (turn.errors.size() >= kTurnErrorsKept) return;
  std::string collapsed = text::collapse_whitespace(error);
  // Long outputs keep their start (what failed) and their end (usually the
  // actual error message).
  if (text::char_count(collapsed) > 200)
    collapsed = fmt::format("{} … {}", text::first_chars(collapsed, 50), text::last_chars(collapsed, 150));
  turn.errors.push_back(fmt::format("{}: {}", label, collapsed));
}

std::optional<std::string_view> next_text_block(simdjson::dom::array::iterator& it, simdjson::dom::array::iterator end) {
  for (; it != end; ++it) {
    simdjson::dom::element block = *it;
    std::string_view type, text;
    if (block["type"].get_string().get(type) || (type != "text" && type != "input_text")) continue;
    if (block["text"].get_string().get(text)) continue;
    // Stepping past the returned block lets the next call resume after it; blocks without a string
    // type or text are skipped.
    ++it;
    return text;
  }
  return std::nullopt;
}

std::optional<std::string> extract_prompt_text(simdjson::dom::element content) {
  std::string joined;
  std::string_view whole;
  simdjson::dom::array blocks;
  // get returns an error code, so `!` means the content is a string.
  if (!content.get_string().get(whole)) {
    joined.assign(whole);
  } else if (!content.get_array().get(blocks)) {
    auto it = blocks.begin();
    bool first = true;
    while (auto part = next_text_block(it, blocks.end())) {
      if (!first) joined.push_back('\n');
      joined.append(*part);
      first = false;
    }
  } else {
    return std::nullopt;
  }
  std::string_view trimmed = text::trim(joined);
  // Wrapped texts (command output, reminders) and the caveat Claude Code
  // puts before local command output are not the user's words.
  if (trimmed.empty() || trimmed.front() == '<' || text::starts_with(trimmed, "Caveat:")) return std::nullopt;
  return std::string(trimmed);
}

void push_limited(std::vector<std::string>& list, std::string_view text, size_t limit) {
  if (text.empty() || list.size() >= limit) return;
  // Only an entry equal to the last one is skipped; earlier repeats are kept.
  if (!list.empty() && list.back() == text) return;
  list.emplace_back(text);
}

}  // namespace kelto
