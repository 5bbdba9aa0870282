// The live board, the waiting count, acknowledgements, a session's last
// replies and the agents' last events. Every file read here is bounded and
// none of them fails the command: what cannot be read only makes the answer
// smaller. Only `ack_session` writes, and only by appending one line.
#include <simdjson.h>

#include <array>
#include <system_error>

#include "board/board.h"
#include "commands/bodies.h"
#include "commands/board_commands.h"
#include "events.h"
#include "json_fast.h"
#include "shared/files.h"
#include "shared/paths.h"
#include "shared/text.h"
#include "shared/time.h"

namespace kelto::commands {

namespace {

// Only this much of a file's end is read, so a line longer than the window is never seen whole.
constexpr uint64_t kTailWindow = 262144;  // bytes of a transcript's end
constexpr size_t kReplyChars = 1200;
constexpr uint64_t kStampWindow = 65536;  // bytes of an event log's end
constexpr uint64_t kDayMs = 86400000;

// None when the path does not exist or cannot be resolved; links and ".." are resolved, so
// confinement compares real locations.
std::optional<std::string> canonical_text(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c.string();
}

// The reply a transcript line carries, unclipped; none for any other line.
std::optional<std::string> reply_of(json::SimdView line) {
  auto type = line.member("type");
  auto type_text = type ? type->string() : std::nullopt;
  if (!type_text) return std::nullopt;
  // For Claude Code, only a message that ended its turn counts: its text blocks are joined with
  // newlines, other blocks are skipped, and a message with no text yields an empty reply that
  // transcript_replies drops.
  if (*type_text == "assistant") {
    auto message = line.member("message");
    if (!message) return std::nullopt;
    auto stop = message->member("stop_reason");
    if (!stop || stop->string() != std::optional<std::string_view>("end_turn")) return std::nullopt;
    auto content = message->member("content");
    if (!content || !content->is_array()) return std::nullopt;
    std::string joined;
    bool first = true;
    content->elements([&](json::SimdView block) {
      auto bt = block.member("type");
      if (!bt || bt->string() != std::optional<std::string_view>("text")) return;
      auto t = block.member("text");
      auto s = t ? t->string() : std::nullopt;
      if (!s) return;
      if (!first) joined.push_back('\n');
      joined.append(*s);
      first = false;
    });
    return joined;
  }
  // For Codex, a task_complete event carries the final message whole.
  if (*type_text == "event_msg") {
    auto payload = line.member("payload");
    if (!payload) return std::nullopt;
    auto pt = payload->member("type");
    if (!pt || pt->string() != std::optional<std::string_view>("task_complete")) return std::nullopt;
    auto msg = payload->member("last_agent_message");
    auto s = msg ? msg->string() : std::nullopt;
    if (!s) return std::nullopt;
    return std::string(*s);
  }
  return std::nullopt;
}

}  // namespace

// One Claude root plus two per Codex home, so two homes give five roots.
std::vector<fs::path> transcript_roots() {
  std::vector<fs::path> roots{claude_dir() / "projects"};
  for (const auto& home : codex_homes()) {
    roots.push_back(home / "sessions");
    roots.push_back(home / "archived_sessions");
  }
  return roots;
}

// The log path comes from hook input, which any process of the user can
// write: only an agent's transcript is ever opened, never a file elsewhere
// that a crafted event names (or a link inside those folders points at).
std::optional<fs::path> confined_transcript(std::string_view log, const std::vector<fs::path>& roots) {
  // Only the last component's extension counts, case-sensitively: "a.jsonl" passes, while
  // "a.JSONL" and "jsonl" do not.
  auto ext_ok = [](std::string_view p) {
    std::string_view name = last_path_component(p);
    size_t dot = name.rfind('.');
    return dot != std::string_view::npos && name.substr(dot + 1) == "jsonl";
  };
  if (!ext_ok(log) || log.find('\0') != std::string_view::npos) return std::nullopt;
  // The extension is checked again on the resolved name, since a link named .jsonl may point at
  // any file.
  auto real = canonical_text(fs::path(std::string(log)));
  if (!real || !ext_ok(*real)) return std::nullopt;
  for (const auto& root : roots) {
    auto real_root = canonical_text(root);
    // The file must lie strictly below a root, never be the root itself; roots are resolved too,
    // and a root that does not exist is skipped.
    if (real_root && *real != *real_root && is_under(*real, *real_root)) return fs::path(*real);
  }
  return std::nullopt;
}

std::vector<std::string> transcript_replies(std::string_view bytes, size_t keep) {
  // Invalid bytes are replaced so the parse never fails on encoding; the window may begin
  // mid-line, and a fragment that does not parse is skipped like any bad line.
  std::string text = text::lossy_utf8(bytes);
  std::vector<std::string> last;  // ring of the newest `keep`, oldest first
  simdjson::dom::parser parser;
  size_t pos = 0;
  // The test is <= so that a last line without a newline is still read; the empty piece after a
  // trailing newline is skipped.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view piece(text.data() + pos, end - pos);
    pos = end + 1;
    if (piece.empty()) continue;
    simdjson::dom::element root;
    // Passing true asks simdjson to copy into a padded buffer, since piece points into text
    // without padding.
    if (parser.parse(piece.data(), piece.size(), true).get(root)) continue;
    auto reply = reply_of(json::SimdView(root));
    if (!reply) continue;
    std::string_view trimmed = text::trim(*reply);
    if (trimmed.empty()) continue;
    last.push_back(text::clip_chars(trimmed, kReplyChars));
    // Dropping the front keeps oldest-first order: replies A, B, C with keep 2 give [B, C], and
    // keep 0 gives none.
    if (last.size() > keep) last.erase(last.begin());
  }
  return last;
}

// Any failure yields an empty array, never an error.
Json session_tail_of(std::string_view log, const std::vector<fs::path>& roots) {
  Json out = Json::array();
  auto path = confined_transcript(log, roots);
  if (!path) return out;
  auto tail = files::read_tail(*path, kTailWindow);
  if (!tail) return out;
  for (auto& r : transcript_replies(tail->bytes, 2)) out.push_back(std::move(r));
  return out;
}

Json last_events_at(uint64_t now, const fs::path& folder) {
  bool claude = false, codex = false;
  uint64_t claude_t = 0, codex_t = 0;
  simdjson::dom::parser parser;
  // Reads today's file and then back through six days earlier, newest first, stopping once both
  // agents are found; each file is read from its end backward, so the first stamp met for an agent
  // is its newest.
  for (uint64_t d = 0; d < 7 && !(claude && codex); ++d) {
    uint64_t back = d * kDayMs;
    // Clamped so that a clock smaller than the offset names the epoch's day instead of wrapping.
    fs::path file = folder / (ms_to_date(now > back ? now - back : 0) + ".jsonl");
    auto tail = files::read_tail(file, kStampWindow);
    if (!tail || tail->size == 0) continue;
    if (tail->bytes.size() != std::min(tail->size, kStampWindow)) continue;  // ended early
    std::string_view window = tail->bytes;
    // A file larger than the window may start mid-line, so the text up to the first newline is
    // dropped; with no newline at all, the file is skipped.
    if (tail->size > kStampWindow) {
      size_t lf = window.find('\n');
      if (lf == std::string_view::npos) continue;
      window.remove_prefix(lf + 1);
    }
    size_t end = window.size();
    while (!(claude && codex)) {
      // Walks lines backward: for "a\nb" the first pass reads "b" (lf 1), the next reads "a" with
      // no newline before it, and then the loop stops.
      size_t lf = end == 0 ? std::string_view::npos : window.rfind('\n', end - 1);
      size_t begin = lf == std::string_view::npos ? 0 : lf + 1;
      std::string_view line = window.substr(begin, end - begin);
      if (line.find_first_not_of(" \t\r\n\f") != std::string_view::npos) {
        simdjson::dom::element root;
        if (!parser.parse(line.data(), line.size(), true).get(root)) {
          // `t` must be a whole number, never a fraction such as 5.0.
          simdjson::dom::element t;
          std::string_view agent;
          uint64_t at = 0;
          if (!root["t"].get(t) && t.type() != simdjson::dom::element_type::DOUBLE && !t.get_uint64().get(at) &&
              !root["agent"].get_string().get(agent)) {
            // Older stamps found later never replace the first one found.
            if (agent == "claude" && !claude) {
              claude = true;
              claude_t = at;
            }
            if (agent == "codex" && !codex) {
              codex = true;
              codex_t = at;
            }
          }
        }
      }
      if (lf == std::string_view::npos) break;
      end = lf;
    }
  }
  // Claude comes before Codex, each at most once; an agent with no stamp in the week is absent.
  Json out = Json::array();
  auto add = [&out](const char* agent, uint64_t t) {
    Json stamp = Json::object();
    stamp["agent"] = agent;
    stamp["t"] = t;
    out.push_back(std::move(stamp));
  };
  if (claude) add("claude", claude_t);
  if (codex) add("codex", codex_t);
  return out;
}

Status append_ack(const fs::path& path, std::string_view agent, std::string_view session, uint64_t t) {
  // The folder is made first so the first acknowledgement can be written; the line is one compact
  // JSON object.
  if (auto made = files::create_dirs(path.parent_path(), 0777); !made) return made;
  Json line = Json::object();
  line["agent"] = agent;
  line["session"] = session;
  line["t"] = t;
  return files::append_line(path, json::dump_compact(line) + "\n", 0666);
}

Result<Json> board_now(const Json&) { return board_json(build_board(now_ms(), board_sources())); }

Result<Json> waiting(const Json&) { return Json(count_attention()); }

// Through dispatch, agent and session have already been checked against the table's limits;
// success answers null.
Result<Json> ack_session(const Json& args) {
  if (auto s = append_ack(acks_path(), arg_text(args, "agent"), arg_text(args, "session"), now_ms()); !s)
    return Error{s.error()};
  return Json(nullptr);
}

Result<Json> session_tail(const Json& args) { return session_tail_of(arg_text(args, "log"), transcript_roots()); }

Result<Json> last_events(const Json&) { return last_events_at(now_ms(), events_dir()); }

}  // namespace kelto::commands
