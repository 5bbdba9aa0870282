// The turn and text routines that the transcript readers share: turns and
// their activity, tool errors, clipped lists, and the texts of a message's
// content blocks.

#include <algorithm>

#include <fmt/format.h>

#include "digest/digest.h"
#include "digest/digest_turns.h"
#include "shared/text.h"

namespace kelto {

std::optional<std::string> first_title(std::initializer_list<const std::optional<std::string>*> names) {
  for (const std::optional<std::string>* name : names)
    if (*name) return text::clip_text(**name, kTitleClip);
  return std::nullopt;
}

Turn& current_turn(SessionDigest& s, uint64_t moment) {
  if (s.turns.empty()) {
    Turn t;
    t.start = moment;
    t.prompt = std::string(kContinuedPrompt);
    s.turns.push_back(std::move(t));
  }
  return s.turns.back();
}

void note_activity(SessionDigest& s, uint64_t moment) {
  s.activity.push_back(moment);
  current_turn(s, moment).activity.push_back(moment);
}

void start_turn(SessionDigest& s, uint64_t moment, std::string_view request) {
  Turn t;
  t.start = moment;
  t.prompt = text::clip_text(request, kPromptClip);
  s.turns.push_back(std::move(t));
  note_activity(s, moment);
}

void start_prompted_turn(SessionDigest& s, uint64_t moment, std::string_view prompt) {
  std::string clipped = text::clip_text(prompt, kPromptClip);
  push_limited(s.prompts, clipped, kPromptsKept);
  Turn t;
  t.start = moment;
  t.prompt = std::move(clipped);
  s.turns.push_back(std::move(t));
  note_activity(s, moment);
}

void stop_request(SessionDigest& s, const DayWindow& window, std::optional<uint64_t> request, uint64_t moment) {
  auto held = [&](uint64_t t) { return t >= window.start && t < window.end; };
  if (held(moment)) {
    if (!request || *request >= window.start) {
      note_activity(s, moment);
      current_turn(s, moment).interrupted = true;
    } else if (!s.turns.empty()) {
      note_activity(s, moment);
    }
  } else if (request && held(*request) && !s.turns.empty() && s.turns.back().start == *request) {
    s.turns.back().interrupted = true;
  }
}

void set_reply(SessionDigest& s, uint64_t moment, std::string_view reply) {
  static_assert(kRepliesClip <= kReplyClip);
  std::string clipped = text::clip_text(reply, kReplyClip);
  // The first kRepliesClip characters of the collapsed text are the same
  // in the clip as in the whole text, and the clip reads no further.
  if (s.replies.size() < kRepliesKept) push_limited(s.replies, text::clip_text(clipped, kRepliesClip), kRepliesKept);
  current_turn(s, moment).reply = std::move(clipped);
}

void finish_turns(SessionDigest& s) {
  std::erase_if(s.turns, [](const Turn& t) { return t.activity.empty(); });
  for (Turn& t : s.turns) t.end = *std::max_element(t.activity.begin(), t.activity.end());
}

void add_tool_error(SessionDigest& s, uint64_t moment, std::string_view label, std::string_view error) {
  s.tool_errors = saturating_add(s.tool_errors, 1);
  Turn& turn = current_turn(s, moment);
  turn.tool_errors = saturating_add(turn.tool_errors, 1);
  if (turn.errors.size() >= kTurnErrorsKept) return;
  // Long outputs keep their start (what failed) and their end (usually the
  // actual error message); neither needs the whole output collapsed.
  bool more;
  std::string collapsed = text::collapsed_head(error, kErrorHeadChars, &more);
  if (more)
    collapsed = fmt::format("{} … {}", text::first_chars(collapsed, 50), text::collapsed_tail(error, kErrorTailChars));
  turn.errors.push_back(fmt::format("{}: {}", label, collapsed));
}

namespace {

// Whether `text` goes into a list of at most `limit` texts: not empty, not
// past the limit, not the text just before it.
bool takes(const std::vector<std::string>& list, std::string_view text, size_t limit) {
  return !text.empty() && list.size() < limit && (list.empty() || list.back() != text);
}

}  // namespace

void push_limited(std::vector<std::string>& list, std::string_view text, size_t limit) {
  if (takes(list, text, limit)) list.emplace_back(text);
}

void assign_text(std::optional<std::string>& to, std::string_view text) {
  if (to)
    to->assign(text);
  else
    to.emplace(text);
}

void push_clipped(std::vector<std::string>& list, std::string_view text, size_t clip, size_t limit) {
  // A full list takes nothing: the text is not clipped for nothing. The
  // clipped text is moved in, not copied.
  if (list.size() >= limit) return;
  std::string clipped = text::clip_text(text, clip);
  if (takes(list, clipped, limit)) list.push_back(std::move(clipped));
}


// ---------------------------------------------------------------------------
// Message texts.

using simdjson::dom::element;
using simdjson::dom::element_type;

std::optional<std::string_view> as_text(element e) {
  if (e.type() != element_type::STRING) return std::nullopt;
  return e.get_string().value_unsafe();
}

bool is_true(element e) { return e.type() == element_type::BOOL && e.get_bool().value_unsafe(); }

namespace {

// The `type` and `text` members of a content block, in one walk.
struct BlockTexts {
  std::optional<std::string_view> type;
  std::optional<std::string_view> text;
};

BlockTexts block_texts(element block) {
  BlockTexts b;
  simdjson::dom::object obj;
  if (block.get_object().get(obj)) return b;
  for (auto f : obj) {
    if (f.key == "type")
      b.type = as_text(f.value);
    else if (f.key == "text")
      b.text = as_text(f.value);
  }
  return b;
}

// Claude Code sends a long paste (shown as "[Pasted text #1 +60 lines]")
// as `<pasted_content id="…">` and `</pasted_content id="…">` (or
// `</pasted_content>`) on lines of their own around the pasted text: the
// text without the tags.
std::string unwrap_pasted(std::string_view t) {
  std::string out;
  size_t at = 0;
  while (at < t.size()) {
    size_t open = t.find("<pasted_content", at);
    size_t close = t.find("</pasted_content", at);
    size_t tag = std::min(open, close);
    if (tag == std::string_view::npos) {
      out.append(t.substr(at));
      break;
    }
    size_t end = t.find('>', tag);
    if (end == std::string_view::npos) {
      out.append(t.substr(at));
      break;
    }
    // The line feeds the tag stands between.
    size_t keep_to = tag;
    if (keep_to > at && t[keep_to - 1] == '\n') --keep_to;
    out.append(t.substr(at, keep_to - at));
    at = end + 1;
    if (at < t.size() && t[at] == '\n') ++at;
    if (tag == close && at < t.size() && !out.empty()) out.push_back('\n');
  }
  return out;
}

}  // namespace

std::optional<std::string_view> block_text(element block) {
  BlockTexts b = block_texts(block);
  if (b.type == "text") return b.text;
  return std::nullopt;
}

std::optional<std::string_view> next_text_block(simdjson::dom::array::iterator& it,
                                                const simdjson::dom::array::iterator& end) {
  while (it != end) {
    BlockTexts b = block_texts(*it);
    ++it;
    if (b.text && (b.type == "text" || b.type == "input_text")) return b.text;
  }
  return std::nullopt;
}

std::vector<std::string_view> collect_block_texts(simdjson::dom::array blocks) {
  std::vector<std::string_view> out;
  for (element b : blocks)
    if (auto t = block_texts(b).text) out.push_back(*t);
  return out;
}

std::optional<std::string> extract_prompt_text(element content) {
  std::string joined;
  std::string_view whole;
  if (auto s = as_text(content)) {
    whole = *s;
  } else if (content.type() == element_type::ARRAY) {
    simdjson::dom::array blocks = content.get_array().value_unsafe();
    auto it = blocks.begin();
    auto end = blocks.end();
    bool first = true;
    while (auto t = next_text_block(it, end)) {
      if (!first) joined.push_back('\n');
      joined.append(*t);
      first = false;
    }
    whole = joined;
  } else {
    return std::nullopt;
  }
  std::string_view t = text::trim(whole);
  if (t.empty()) return std::nullopt;
  // Which lines are the clients' own, not the user's words, the line
  // readers tell by their kind; a text is the user's whatever it begins
  // with. A long paste shows by what was pasted.
  if (t.find("<pasted_content") == std::string_view::npos) return std::string(t);
  std::string shown = unwrap_pasted(t);
  std::string_view trimmed = text::trim(shown);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace kelto
