// The stored form of the digest records, one table of members per record,
// which its reader and its writer both walk (see shared/json_members.h). The
// web UI and the report files read exactly this JSON, so the order of the
// members and their absent/null rules are a format. The day reports embed a
// day digest, so their tables and readers use these.
#pragma once

#include <algorithm>
#include <tuple>

#include "digest/digest.h"
#include "shared/json_members.h"
#include "shared/text.h"

namespace kelto::json {

// A folder: its text under `key`; one whose name is not UTF-8 is shown with
// its bad bytes replaced, and its bytes go beside it (`<key>_bytes`, escaped
// by text::escape_invalid_utf8), so that git can be asked about it again.
// Over a list of folders, the bytes are one entry per folder, written when
// any of them is not UTF-8.
struct Folders {
  std::string_view bytes_key;
  bool required = false;

  template <class V>
  static std::string unescaped(std::string_view escaped, const RecordIn<V>& in, std::string_view key) {
    auto bytes = text::unescape_invalid_utf8(escaped);
    if (!bytes) {
      Where at{in.where(), key};
      fail_at(&at, "holds a '%' without two hex digits");
    }
    return std::move(*bytes);
  }

  template <class V>
  void read(const RecordIn<V>& in, std::string_view key, std::string& out) const {
    // The text is read first and then replaced by the unescaped bytes whenever `bytes_key` is
    // present, so a non-UTF-8 folder comes back with the exact bytes that were written, not the
    // text with its bad bytes replaced.
    out = in.text(key, required);
    if (auto bytes = in.opt_text(bytes_key)) out = unescaped(*bytes, in, bytes_key);
  }
  template <class V>
  void read(const RecordIn<V>& in, std::string_view key, std::vector<std::string>& out) const {
    out = in.text_list(key, required);
    // Without the bytes member, the texts stand as read; with it, each entry is rebuilt from the
    // bytes list.
    if (!in.get(bytes_key, false)) return;
    std::vector<std::string> bytes = in.text_list(bytes_key, false);
    // The two lists pair by position, so their lengths must match: three related roots with only
    // two byte entries is a failure at `bytes_key`.
    if (bytes.size() != out.size()) {
      Where at{in.where(), bytes_key};
      fail_at(&at, "must hold one entry per related root");
    }
    // Every entry is replaced, including ones that were valid UTF-8, because the writer puts one
    // bytes entry for each folder once any folder needs one.
    for (size_t i = 0; i < bytes.size(); ++i) out[i] = unescaped(bytes[i], in, bytes_key);
  }

  template <class Out>
  void write(Out& o, std::string_view key, const std::string& v) const {
    // `bytes_key` is written only beside a name that is not valid UTF-8, so for ordinary folders
    // the record holds just `key` and the reader keeps its text.
    o.member(key, v);
    if (!text::is_valid_utf8(v)) o.member(bytes_key, text::escape_invalid_utf8(v));
  }
  template <class Out>
  void write(Out& o, std::string_view key, const std::vector<std::string>& v) const {
    o.key(key);
    put_texts(o, v);
    // When all names are valid UTF-8, no bytes member is written, which is what lets the list
    // reader return early.
    if (std::all_of(v.begin(), v.end(), text::is_valid_utf8)) return;
    o.key(bytes_key);
    o.begin_array();
    // One escaped entry per folder, valid ones included, so that position i in both arrays names
    // the same folder.
    for (const std::string& r : v) o.value(text::escape_invalid_utf8(r));
    o.end_array();
  }
};

// All five token counts are optional counts, none required.
template <>
struct Members<Tokens> {
  static constexpr auto list() {
    return std::tuple{
        member("input", &Tokens::input, Count{}),
        member("output", &Tokens::output, Count{}),
        member("cache_read", &Tokens::cache_read, Count{}),
        member("cache_write_5m", &Tokens::cache_write_5m, Count{}),
        member("cache_write_1h", &Tokens::cache_write_1h, Count{}),
    };
  }
};

// A model's `tokens` object must be present, while its `cost` may be null.
template <>
struct Members<ModelUsage> {
  static constexpr auto list() {
    return std::tuple{
        member("tokens", &ModelUsage::tokens, Object{.required = true}),
        member("cost", &ModelUsage::cost, Nullable{}),
    };
  }
};

// `cost` is a required amount, and per-model usage is a map while per-hour usage is a list.
template <>
struct Members<Usage> {
  static constexpr auto list() {
    return std::tuple{
        member("tokens", &Usage::tokens, Object{.required = true}),
        member("cost", &Usage::cost, Amount{.required = true}),
        member("unpriced", &Usage::unpriced, Count{}),
        member("by_model", &Usage::by_model, Map{}),
        member("by_hour", &Usage::by_hour, List{}),
    };
  }
};

// `t` is milliseconds, as parse_git_log multiplies git's author seconds by 1000 (1700000000 s
// becomes 1700000000000). `repo` is set only on commits from related roots in
// read_project_commits. `author` is set only on commits that are not mine, so both are written
// only when present.
template <>
struct Members<Commit> {
  static constexpr auto list() {
    return std::tuple{
        member("repo", &Commit::repo, IfPresent),
        member("hash", &Commit::hash, Text{.required = true}),
        member("t", &Commit::t, Count{.required = true}),
        member("subject", &Commit::subject, Text{.required = true}),
        member("insertions", &Commit::insertions, Count{.required = true}),
        member("deletions", &Commit::deletions, Count{.required = true}),
        member("mine", &Commit::mine, IfPresent),
        member("author", &Commit::author, IfPresent),
    };
  }
};

// `my_commits` may be null and `usage` may be a null object, while every other count and the
// hourly list are required.
template <>
struct Members<Metrics> {
  static constexpr auto list() {
    return std::tuple{
        member("sessions", &Metrics::sessions, Count{.required = true}),
        member("prompts", &Metrics::prompts, Count{.required = true}),
        member("active_minutes", &Metrics::active_minutes, Count{.required = true}),
        member("tool_calls", &Metrics::tool_calls, Count{.required = true}),
        member("tool_errors", &Metrics::tool_errors, Count{.required = true}),
        member("denials", &Metrics::denials, Count{.required = true}),
        member("files_touched", &Metrics::files_touched, Count{.required = true}),
        member("commits", &Metrics::commits, Count{.required = true}),
        member("my_commits", &Metrics::my_commits, Nullable{}),
        member("insertions", &Metrics::insertions, Count{.required = true}),
        member("deletions", &Metrics::deletions, Count{.required = true}),
        member("by_hour", &Metrics::by_hour, List{.required = true}),
        member("usage", &Metrics::usage, Object{.nullable = true}),
    };
  }
};

// Only `start`, `end` and `prompt` are required. `model_tokens` is left out when its map is empty.
template <>
struct Members<Turn> {
  static constexpr auto list() {
    return std::tuple{
        member("id", &Turn::id, Text{}),
        member("start", &Turn::start, Count{.required = true}),
        member("end", &Turn::end, Count{.required = true}),
        member("active_ms", &Turn::active_ms, Count{}),
        member("prompt", &Turn::prompt, Text{.required = true}),
        member("reply", &Turn::reply, Nullable{}),
        member("tool_calls", &Turn::tool_calls, Count{}),
        member("tool_errors", &Turn::tool_errors, Count{}),
        member("denials", &Turn::denials, Count{}),
        member("interrupted", &Turn::interrupted, Flag{}),
        member("errors", &Turn::errors, Texts{}),
        member("files", &Turn::files, Texts{}),
        member("root", &Turn::root, Nullable{}),
        member("tokens", &Turn::tokens, Object{}),
        member("cost", &Turn::cost, Amount{}),
        member("unpriced", &Turn::unpriced, Count{}),
        member("model", &Turn::model, Nullable{}),
        member("model_tokens", &Turn::model_tokens, Map{.omit_empty = true}),
    };
  }
};

// `turns` and `usage` are optional, while the text lists must be present even when empty.
template <>
struct Members<SessionDigest> {
  using S = SessionDigest;
  static constexpr auto list() {
    return std::tuple{
        member("agent", &S::agent, Text{.required = true}),
        member("session", &S::session, Text{.required = true}),
        member("title", &S::title, Nullable{}),
        member("cwd", &S::cwd, Text{.required = true}),
        member("branch", &S::branch, Nullable{}),
        member("first_at", &S::first_at, Count{.required = true}),
        member("last_at", &S::last_at, Count{.required = true}),
        member("prompts", &S::prompts, Texts{.required = true}),
        member("replies", &S::replies, Texts{.required = true}),
        member("recaps", &S::recaps, Texts{.required = true}),
        member("commands", &S::commands, Texts{.required = true}),
        member("files", &S::files, Texts{.required = true}),  // std::set: ascending bytes
        member("tool_calls", &S::tool_calls, Count{.required = true}),
        member("tool_errors", &S::tool_errors, Count{.required = true}),
        member("denials", &S::denials, Count{.required = true}),
        member("turns", &S::turns, List{}),
        member("usage", &S::usage, Object{}),
    };
  }
};

// Both folder members use Folders with their own bytes keys: `root` must be present, and
// `related_roots` may be absent.
template <>
struct Members<ProjectDigest> {
  using P = ProjectDigest;
  static constexpr auto list() {
    // `root` writes `root_bytes` only for a non-UTF-8 name, while `related_roots_bytes` holds one
    // entry per related root.
    return std::tuple{
        member("name", &P::name, Text{.required = true}),
        member("root", &P::root, Folders{.bytes_key = "root_bytes", .required = true}),
        member("related_roots", &P::related_roots, Folders{.bytes_key = "related_roots_bytes"}),
        member("sessions", &P::sessions, List{.required = true}),
        member("commits", &P::commits, List{.required = true}),
        member("metrics", &P::metrics, Object{.required = true}),
    };
  }
};

// Only `agent`, `session` and `usage` are required, and `project` is optional text.
template <>
struct Members<UnlistedUse> {
  using U = UnlistedUse;
  static constexpr auto list() {
    return std::tuple{
        member("agent", &U::agent, Text{.required = true}),
        member("session", &U::session, Text{.required = true}),
        member("scratch", &U::scratch, Flag{}),
        member("project", &U::project, Text{}),
        member("in_listed_project", &U::in_listed_project, Flag{}),
        member("usage", &U::usage, Object{.required = true}),
    };
  }
};

// The three usage maps and the unlisted list are written only when they hold entries, so an empty
// day carries none of them.
template <>
struct Members<DayDigest> {
  using D = DayDigest;
  static constexpr auto list() {
    // `usage_counting` is stored as a SmallCount, and `start` and `end` are required counts beside
    // the date text.
    return std::tuple{
        member("date", &D::date, Text{.required = true}),
        member("start", &D::start, Count{.required = true}),
        member("end", &D::end, Count{.required = true}),
        member("projects", &D::projects, List{.required = true}),
        member("metrics", &D::metrics, Object{.required = true}),
        member("scratch_usage", &D::scratch_usage, Map{.omit_empty = true}),
        member("agent_usage", &D::agent_usage, Map{.omit_empty = true}),
        member("project_usage", &D::project_usage, Map{.omit_empty = true}),
        member("usage_counting", &D::usage_counting, SmallCount{}),
        member("unlisted_usage", &D::unlisted_usage, List{.omit_empty = true}),
    };
  }
};

}  // namespace kelto::json
