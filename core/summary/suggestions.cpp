// The suggestion run: what the agent is shown, the fixed instructions, the
// checks every proposal must pass, and the merge into `suggestions.json`.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "reports/runner.h"
#include "safe_write.h"
#include "shared/files.h"
#include "shared/text.h"
#include "summary/suggestions.h"

namespace kelto {

// The fixed system prompt in Korean: it describes the input sections, caps proposals at three per
// project and three common, names the four allowed actions, requires target and evidence to come
// from the input, and asks for a single JSON object of the shape shown on its last line, which
// keep_proposals then checks.
const std::string_view SUGGESTIONS_PROMPT =
    "당신은 한 개발자가 최근 30일 동안 어디서 반복해서 막혔는지 읽고, 다음에 그 시간을 줄일 구체적인 변경을 제안하는 도우미입니다.\n"
    "\n"
    "입력:\n"
    "- 프로젝트마다 점검 결과, 막힌 곳(날짜, 유형, 제목, 근거, 원인, 그날 요약이 쓴 제안), 그 프로젝트의 CLAUDE.md·AGENTS.md 내용이 있습니다.\n"
    "- \"대상\"은 제안이 줄이려는 것으로 고를 수 있는 값입니다. kind:<유형> 또는 command:<명령>입니다.\n"
    "- 공통은 여러 프로젝트에 걸친 유형과 ~/.claude/CLAUDE.md 내용입니다.\n"
    "- 이전 제안은 dismissed(사람이 안 하기로 함)와 applied(적용함)입니다.\n"
    "\n"
    "쓰는 법:\n"
    "- 반복된 막힘마다 그것을 줄일 변경 하나를 제안합니다. 프로젝트마다 최대 3개, 공통 최대 3개입니다. 근거가 약하면 내지 않습니다.\n"
    "- action은 claude_md(CLAUDE.md에 넣을 규칙), hook(클로드코드 훅 설정), permission(권한 허용·거부 목록), habit(사람이 요청을 쓰는 방식) 중 하나입니다.\n"
    "- text는 그대로 붙여넣을 문구입니다. claude_md는 규칙 문장 한두 줄, hook과 permission은 settings.json 조각, habit은 요청에 넣을 문장입니다.\n"
    "- 이미 CLAUDE.md·AGENTS.md에 있는 규칙은 다시 제안하지 않습니다. dismissed와 같은 제안은 내지 않습니다. applied인데 같은 막힘이 계속되면 다른 방법을 냅니다.\n"
    "- target은 그 scope의 \"대상\" 목록에 있는 값 하나만 씁니다. evidence는 입력에 나온 날짜(YYYY-MM-DD)만 씁니다.\n"
    "- 기록에 있는 사실만 씁니다. 숫자와 날짜는 입력에 있는 것만 씁니다. 일반론(\"작게 나눠라\", \"테스트를 잘 써라\")은 쓰지 않습니다.\n"
    "- habit은 기록된 행동(예: 같은 요청을 3번 다시 함)만 근거로 쓰고, 사람의 성격이나 태도를 판단하지 않습니다.\n"
    "- why는 근거를 한 문장으로 씁니다. title은 무엇이 반복되는지 짧게 씁니다. 줄표(—)는 쓰지 않습니다.\n"
    "\n"
    "출력은 아래 모양의 JSON 하나만 냅니다. 다른 글이나 코드 블록 표시는 붙이지 않습니다.\n"
    "{\"suggestions\": [{\"scope\": \"프로젝트 root 또는 common\", \"title\": \"\", \"why\": \"\", \"action\": \"claude_md\", \"text\": \"\", \"target\": \"kind:env\", \"evidence\": [\"2026-09-21\"]}]}";

namespace {

// Exact match against the four action names the prompt allows; callers pass the value already
// trimmed, so surrounding spaces do not cause a drop.
bool is_action(std::string_view a) {
  return a == "claude_md" || a == "hook" || a == "permission" || a == "habit";
}

// Cuts by characters through text::first_chars, not by bytes, so the cap at kContextFileChars
// never splits a UTF-8 character.
std::string head_chars(std::string_view s, size_t n) { return std::string(text::first_chars(s, n)); }

// A member of an answer item as trimmed text; anything but a string is
// empty.
std::string trimmed_member(const json::Json& item, std::string_view key) {
  // A missing member, a non-string value and an all-space string all become empty; keep_proposals
  // drops an item whose title, text or why is empty.
  const json::Json* v = json::member(item, key);
  const std::string* s = v ? json::as_string(*v) : nullptr;
  return s ? std::string(text::trim(*s)) : std::string();
}

// Cuts a read that stopped at the size cap back to the last whole UTF-8
// character.
void drop_torn_tail(std::string& s) {
  // Walk back over at most four trailing continuation bytes (10xxxxxx) to reach the byte that
  // should lead the last character.
  size_t i = s.size();
  size_t back = 0;
  while (i > 0 && back < 4 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) {
    --i;
    ++back;
  }
  // Only continuation bytes were found; the text is left as is and the UTF-8 check in
  // read_context_file refuses it.
  if (i == 0) return;
  unsigned char lead = static_cast<unsigned char>(s[i - 1]);
  // The expected length comes from the lead byte. For example, a tail E3 82 gives back 1 and want
  // 3, so both bytes go; a complete E3 82 A0 gives back 2 and want 3, so it stays.
  size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (want > back + 1) s.resize(i - 1);
}

std::string effect_text(const Suggestion& s, std::span<const Report* const> reports, std::string_view today,
                        int64_t offset_seconds) {
  Effect e = measure_effect(reports, s.scope, s.target, *s.applied_on, today, offset_seconds);
  switch (e.state) {
    case EffectState::early: return " · 효과: 아직 이르다";
    case EffectState::no_records: return " · 효과: 적용 후 기록 없음";
    case EffectState::uncomparable: return "";
    case EffectState::measured:
      return fmt::format(" · 효과: 적용 전 {}일 {} → 적용 후 {}일 {}", e.days, e.before.items, e.days, e.after.items);
  }
  // Reached only for a state outside the four handled ones.
  return "";
}

// No separator before the first element, and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& list, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out.append(sep);
    out += list[i];
  }
  return out;
}

}  // namespace

// open_regular fills `st`; any failure to open yields nothing rather than an error.
std::optional<std::string> read_context_file(const fs::path& folder, std::string_view name) {
  const fs::path path = folder / name;
  // Only a regular file, opened without waiting for a pipe's writer.
  struct stat st;
  auto opened = files::open_regular(path, &st);
  if (!opened) return std::nullopt;
  const int fd = *opened;
  // Closes the descriptor on every return path below, including the early failures.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::string out;
  // The buffer is sized from the stat result and capped at 1 MiB; a file that grows after the stat
  // is read only up to that size.
  out.resize(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), kContextFileMaxBytes));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    // A read interrupted by a signal is retried; any other error gives up on the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // Trims the buffer when the file ended early, for example because it shrank after the stat.
  out.resize(got);
  // Only a read cut at the cap can end inside a character; a file that fits is checked as it is.
  if (static_cast<uint64_t>(st.st_size) > kContextFileMaxBytes) drop_torn_tail(out);
  if (!text::is_valid_utf8(out)) return std::nullopt;
  return out;
}

// Builds everything the agent sees. The lookup key views point into `reports`, which must outlive
// this call; when two blockers share a date and title, the later one wins.
SuggestionInput build_suggestion_input(std::span<const Report* const> reports,
                                       const std::vector<ProjectHealth>& health,
                                       const std::vector<Suggestion>& suggestions,
                                       const std::optional<std::string>& user_instructions, std::string_view today,
                                       int64_t offset_seconds) {
  std::map<std::pair<std::string_view, std::string_view>, const Blocker*> lookup;
  for (const Report* r : reports) {
    if (!r->summary) continue;
    for (const Blocker& b : r->summary->blockers) lookup[{r->date, b.title}] = &b;
  }

  std::vector<const ProjectHealth*> selected;
  // A project is sent only with a root and something to talk about; the empty-root rule also means
  // an empty scope in an answer can never match a project.
  for (const ProjectHealth& h : health)
    if (!h.root.empty() && (!h.kinds.empty() || !h.repeated_errors.empty() || !h.checks.empty()))
      selected.push_back(&h);
  // Most blocked minutes first; the stable sort keeps the health order for ties before the cap of
  // eight.
  std::stable_sort(selected.begin(), selected.end(),
                   [](const ProjectHealth* a, const ProjectHealth* b) { return a->blocked_minutes > b->blocked_minutes; });
  if (selected.size() > kMaxSuggestionProjects) selected.resize(kMaxSuggestionProjects);

  struct Common {
    uint64_t blockers = 0;
    uint64_t projects = 0;
    std::set<std::string> dates;
  };
  std::map<std::string, Common> common;

  SuggestionInput in;
  for (const ProjectHealth* h : selected) {
    ProjectInput p;
    p.scope = h->root;
    p.name = h->name;
    for (const KindHealth& k : h->kinds) {
      Common& c = common[k.kind];
      if (k.kind != kKindUnclassified && k.kind != kKindUnknown) {
        p.targets.push_back("kind:" + k.kind);
        c.blockers = saturating_add(c.blockers, k.blockers);
        c.projects += 1;
      }
      for (const Evidence& e : k.evidence) {
        p.dates.insert(e.date);
        c.dates.insert(e.date);
        // The evidence label stands in as the title; signal, cause and fix stay empty unless a
        // report blocker with the same date and title exists.
        BlockerLine line{e.date, e.label, k.kind, "", "", ""};
        if (auto it = lookup.find({e.date, e.label}); it != lookup.end()) {
          line.signal = it->second->signal;
          line.cause = it->second->cause;
          line.fix = it->second->fix;
        }
        p.blocker_lines.push_back(std::move(line));
      }
    }
    // Failing commands add targets and accepted dates but no blocker lines.
    for (const RepeatedError& r : h->repeated_errors) {
      p.targets.push_back("command:" + r.command);
      for (const Evidence& e : r.evidence) p.dates.insert(e.date);
    }
    for (const Check& c : h->checks) {
      for (const Evidence& e : c.evidence) p.dates.insert(e.date);
      p.health_lines.push_back(c.title);
    }
    // Dates are YYYY-MM-DD strings, so text order is date order; the stable sort keeps the kind
    // order within a day.
    std::stable_sort(p.blocker_lines.begin(), p.blocker_lines.end(),
                     [](const BlockerLine& a, const BlockerLine& b) { return a.date < b.date; });
    // Files are looked up in the project root itself; an unreadable, oversized-invalid or missing
    // file is simply left out.
    for (std::string_view file : {"CLAUDE.md", "AGENTS.md"})
      if (auto text = read_context_file(p.scope, file)) p.files.push_back(ContextFile{std::string(file), head_chars(*text, kContextFileChars)});
    in.projects.push_back(std::move(p));
  }

  // A kind becomes common only when at least two of the selected (top eight) projects have it; map
  // order makes the list alphabetical.
  for (const auto& [kind, c] : common) {
    if (c.projects < 2) continue;
    in.common_kinds.push_back(CommonKind{kind, c.blockers, c.projects});
    in.common_targets.push_back("kind:" + kind);
    in.common_dates.insert(c.dates.begin(), c.dates.end());
  }
  if (user_instructions) in.user_instructions = head_chars(*user_instructions, kContextFileChars);
  // Every stored suggestion is passed on, new ones included; only an applied one with a date and a
  // non-empty effect text gets an effect.
  for (const Suggestion& s : suggestions) {
    PreviousSuggestion prev{s, std::nullopt};
    if (s.status == SuggestionStatus::applied && s.applied_on) {
      std::string effect = effect_text(s, reports, today, offset_seconds);
      if (!effect.empty()) prev.effect = std::move(effect);
    }
    in.previous.push_back(std::move(prev));
  }
  return in;
}

std::string render_suggestion_input(const SuggestionInput& input) {
  std::string out;
  auto line = [&](std::string_view s) {
    out.append(s);
    out += '\n';
  };
  for (const ProjectInput& p : input.projects) {
    line(fmt::format("## 프로젝트 {} (scope: {})", p.name, p.scope));
    line(fmt::format("대상: {}", joined(p.targets, ", ")));
    if (!p.health_lines.empty()) {
      line("점검:");
      for (const std::string& h : p.health_lines) line(fmt::format("- {}", h));
    }
    // The heading is written even when the project has no blocker lines.
    line("막힘:");
    for (const BlockerLine& b : p.blocker_lines)
      line(fmt::format("- {} [{}] {} / 근거: {} / 원인: {} / 그날 제안: {}", b.date, b.kind, b.title, b.signal, b.cause,
                       b.fix));
    for (const ContextFile& f : p.files) {
      line(fmt::format("{} 내용:", f.name));
      line(f.text);
    }
    line("");
  }
  line("## 공통 (scope: common)");
  line(fmt::format("대상: {}", joined(input.common_targets, ", ")));
  for (const CommonKind& k : input.common_kinds)
    line(fmt::format("- {}: 막힘 {}건, 프로젝트 {}곳", blocker_kind_label(k.kind), k.blockers, k.projects));
  if (input.user_instructions) {
    line("~/.claude/CLAUDE.md 내용:");
    line(*input.user_instructions);
  }
  // The section appears only when some suggestion is applied or dismissed; new ones are never
  // listed, and merge_suggestions drops them anyway.
  bool any_decided = std::any_of(input.previous.begin(), input.previous.end(), [](const PreviousSuggestion& p) {
    return p.suggestion.status != SuggestionStatus::new_;
  });
  if (any_decided) {
    line("");
    line("## 이전 제안");
    for (const PreviousSuggestion& p : input.previous) {
      const Suggestion& s = p.suggestion;
      if (s.status == SuggestionStatus::new_) continue;
      std::string status =
          s.status == SuggestionStatus::applied ? fmt::format("applied {}", s.applied_on.value_or("")) : "dismissed";
      line(fmt::format("- [{}] ({}) {} · 대상 {}{}", status, s.scope, s.title, s.target, p.effect.value_or("")));
    }
  }
  return out;
}

json::Json write_suggestion_run(const SuggestionRunResult& r) {
  json::Json o = json::Json::object();
  o["added"] = r.added;
  o["dropped"] = r.dropped;
  return o;
}

namespace {

// What the answer held where the list of proposals belongs.
std::string answer_outline(const json::Json& answer) {
  // Describes the answer's shape for the failure text when no "suggestions" array is found; a
  // present but mistyped member is named with its type.
  if (!answer.is_object()) return fmt::format("answer is {}", answer.type_name());
  if (const json::Json* list = json::member(answer, "suggestions"))
    return fmt::format("suggestions is {}", list->type_name());
  constexpr size_t kKeys = 5;
  std::string keys;
  size_t n = 0;
  for (const auto& [key, value] : answer.items()) {
    // At most five keys, each cut to 40 characters; keys a to f give "answer keys: a, b, c, d, e,
    // …".
    if (n++ == kKeys) {
      keys += ", …";
      break;
    }
    if (!keys.empty()) keys += ", ";
    keys += text::first_chars(text::lossy_utf8(key), 40);
  }
  return n == 0 ? std::string("answer is an empty object") : "answer keys: " + keys;
}

// The runner words an answer that is not JSON for the reports; here the
// user asked for suggestions.
constexpr std::string_view kUnreadableSuggestions = "제안 JSON을 읽지 못했습니다";

// Only the leading runner wording is swapped; the rest of the message is kept, and any other error
// passes unchanged.
std::string suggestion_run_failure(std::string error) {
  if (text::starts_with(error, kUnreadableAnswer))
    error.replace(0, kUnreadableAnswer.size(), kUnreadableSuggestions);
  return error;
}

}  // namespace

Result<KeptProposals> keep_proposals(const json::Json& answer, const SuggestionInput& input,
                                     std::span<const Report* const> reports, std::string_view today,
                                     int64_t offset_seconds) {
  // Only a missing or non-array list fails the run; bad items inside it are merely counted as
  // dropped.
  const json::Json* list = json::member(answer, "suggestions");
  if (!list || !list->is_array())
    return Error{failure_text("제안 모양이 다릅니다", "suggestions 배열이 없습니다", kAnswerAdvice, answer_outline(answer))};

  KeptProposals out;
  // Counts kept proposals per scope; the fourth valid one for a scope is dropped, matching the
  // prompt's limit of three.
  std::map<std::string, size_t> per_scope;
  for (const json::Json& item : *list) {
    std::string scope = trimmed_member(item, "scope");
    const std::vector<std::string>* targets = nullptr;
    const std::set<std::string>* dates = nullptr;
    // "common" uses the common lists; otherwise the first project whose root equals the scope
    // exactly, and an unknown scope is dropped.
    if (scope == "common") {
      targets = &input.common_targets;
      dates = &input.common_dates;
    } else {
      for (const ProjectInput& p : input.projects) {
        if (p.scope == scope) {
          targets = &p.targets;
          dates = &p.dates;
          break;
        }
      }
    }
    if (!targets) {
      ++out.dropped;
      continue;
    }
    std::string target = trimmed_member(item, "target");
    std::string action = trimmed_member(item, "action");
    std::vector<std::string> evidence;
    // Keeps only string dates that the scope accepts, without repeats and in answer order; a
    // missing or non-array evidence member leaves the list empty, and the item is dropped.
    if (const json::Json* ev = json::member(item, "evidence"); ev && ev->is_array()) {
      for (const json::Json& e : *ev) {
        const std::string* d = json::as_string(e);
        if (d && dates->count(*d) && std::find(evidence.begin(), evidence.end(), *d) == evidence.end())
          evidence.push_back(*d);
      }
    }
    std::string title = trimmed_member(item, "title"), text = trimmed_member(item, "text"),
                why = trimmed_member(item, "why");
    // Looking up per_scope here inserts 0 for a new scope, so the comparison works before the
    // first kept item.
    bool keep = !title.empty() && !text.empty() && !why.empty() && is_action(action) &&
                std::find(targets->begin(), targets->end(), target) != targets->end() && !evidence.empty() &&
                per_scope[scope] < 3;
    if (!keep) {
      ++out.dropped;
      continue;
    }
    ++per_scope[scope];
    Suggestion s;
    s.created = std::string(today);
    s.scope = scope;
    s.title = std::move(title);
    s.why = std::move(why);
    s.action = std::move(action);
    s.text = std::move(text);
    s.target = std::move(target);
    s.evidence = std::move(evidence);
    s.status = SuggestionStatus::new_;
    // The baseline counts the target from 29 days before today through today, the window stored
    // with the suggestion for later comparison.
    s.baseline = count_target(reports, s.scope, s.target, shift_date(today, 29, offset_seconds), today);
    out.kept.push_back(std::move(s));
  }
  return out;
}

Status merge_suggestions(const fs::path& path, std::vector<Suggestion> fresh) {
  // The lock is held for the whole read, change and write, and is released when the function
  // returns.
  auto lock = lock_suggestions(path);
  if (!lock) return Error{lock.error()};
  auto list = read_suggestions(path);
  if (!list) return Error{list.error()};
  std::optional<uint64_t> highest;
  // Only ids of the form "s" plus a number count; for ids s3, s12 and x7 the highest is 12, so two
  // fresh suggestions become s13 and s14.
  for (const Suggestion& s : *list) {
    if (!text::starts_with(s.id, "s")) continue;
    if (auto n = text::parse_u64(std::string_view(s.id).substr(1)); n && (!highest || *n > *highest)) highest = n;
  }
  // Checked: an id at the top of the range must not wrap around to s0 and
  // collide; only a run that has something to number can fail on it.
  uint64_t next = 1;
  // With no numbered id in the file, numbering starts at s1; with nothing fresh, no id is handed
  // out and the check is skipped.
  if (highest && !fresh.empty()) {
    uint64_t last;
    if (__builtin_add_overflow(*highest, fresh.size(), &last))
      return Error{fmt::format("제안 번호를 더 늘릴 수 없습니다: s{}", *highest)};
    next = *highest + 1;
  }
  // Every new suggestion is removed, even when `fresh` is empty; applied and dismissed ones stay
  // ahead of the appended fresh ones.
  std::erase_if(*list, [](const Suggestion& s) { return s.status == SuggestionStatus::new_; });
  for (Suggestion& s : fresh) {
    s.id = fmt::format("s{}", next++);
    list->push_back(std::move(s));
  }
  auto bytes = serialize_suggestions(*list);
  if (!bytes) return Error{bytes.error()};
  // The file is replaced atomically while the lock is still held.
  return write_atomic(path, *bytes);
}

Result<SuggestionRunResult> run_suggestions(const SuggestionInput& input, const SummaryAgent& agent,
                                            std::span<const Report* const> reports, std::string_view today,
                                            int64_t offset_seconds, const fs::path& path, const AgentCall& ask) {
  // Nothing to talk about: asking the agent would only wipe the earlier new
  // suggestions for no replacement.
  if (input.projects.empty()) return SuggestionRunResult{};
  // The agent answer is the only slow step; any failure up to the merge leaves `suggestions.json`
  // untouched.
  auto answer = ask(agent, SUGGESTIONS_PROMPT, render_suggestion_input(input));
  if (!answer) return Error{suggestion_run_failure(answer.error())};
  auto kept = keep_proposals(*answer, input, reports, today, offset_seconds);
  if (!kept) return Error{kept.error()};
  // Counts are taken before the kept suggestions are moved into the merge.
  SuggestionRunResult result{kept->kept.size(), kept->dropped};
  if (auto merged = merge_suggestions(path, std::move(kept->kept)); !merged) return Error{merged.error()};
  return result;
}

Result<SuggestionRunResult> run_suggestions(const SuggestionInput& input, const SummaryAgent& agent,
                                            std::span<const Report* const> reports, std::string_view today,
                                            int64_t offset_seconds, const fs::path& path) {
  // Wraps ask_agent so the general overload can be driven by a test call instead.
  AgentCall ask = [](const SummaryAgent& a, std::string_view prompt, std::string_view text) {
    return ask_agent(a, prompt, text);
  };
  return run_suggestions(input, agent, reports, today, offset_seconds, path, ask);
}

}  // namespace kelto
