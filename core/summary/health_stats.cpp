// Blocker statistics per project root over a run of day reports, and the
// vocabulary of blocker kinds.

#include <algorithm>
#include <unordered_map>

#include "digest/digest.h"
#include "shared/paths.h"
#include "shared/text.h"
#include "summary/health.h"

namespace kelto {

namespace {

// blocker_kind_label indexes these labels in parallel with kBlockerKinds, so both must list the
// kinds in the same order.
constexpr std::array<std::string_view, 7> kKindLabels = {"테스트 실패",    "인증·외부 서비스", "작업 환경", "요구 전달 어긋남",
                                                         "검토 반복", "오래 도는 작업",  "기타"};
// The same label build_project_health gives an issue's empty root.
constexpr std::string_view kUnknownProject = "프로젝트 모름";

// Unicode white space splits the words of a command.
std::vector<std::string_view> split_words(std::string_view s) {
  // Decodes one code point at a time and advances by its byte length; runs of whitespace never
  // yield empty words.
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    size_t len = 1;
    char32_t c = text::decode_at(s, i, &len);
    if (text::is_whitespace(c)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string_view after_last(std::string_view s, std::string_view sep) {
  // Text after the last `sep`, or all of s when it does not occur: "a && b" gives " b".
  size_t at = s.rfind(sep);
  return at == std::string_view::npos ? s : s.substr(at + sep.size());
}

// The display name of a root first met through a blocker or another
// project's request.
std::string name_of_root(std::string_view root) {
  if (root.empty()) return std::string(kUnknownProject);
  return std::string(last_path_component(root));
}

// Inserting the same date many times in a row is the common case.
void add_day(std::set<std::string>& days, const std::string& date) {
  // The set still removes duplicates; the check only skips the lookup when the date equals the
  // largest one already stored.
  if (!days.empty() && *days.rbegin() == date) return;
  days.insert(date);
}

// A request's root and its active time, used later to sum blocked time.
struct Indexed {
  std::string_view root;
  uint64_t active_ms = 0;
};

// One collector per report. run walks projects first, so index_ is filled before blockers use it,
// and blocked time is settled only after all blockers, so a request cited several times is summed
// once.
class ReportCollector {
 public:
  ReportCollector(ProjectStatsMap& out, const Report& r) : out_(out), r_(r) {}

  void run() {
    for (const ProjectDigest& p : r_.digest.projects) walk_project(p);
    if (!r_.summary) return;
    for (const Blocker& b : r_.summary->blockers) walk_blocker(b);
    settle_blocked_time();
  }

 private:
  ProjectStats& entry(std::string_view root) {
    auto it = out_.find(root);
    if (it == out_.end()) it = out_.emplace(std::string(root), ProjectStats{}).first;
    return it->second;
  }

  // A project with no requests credits its metrics' active minutes to its own root, and marks the
  // date as session-attributed.
  void walk_project(const ProjectDigest& p) {
    bool has_requests = std::any_of(p.sessions.begin(), p.sessions.end(),
                                    [](const SessionDigest& s) { return !s.turns.empty(); });
    if (!has_requests) {
      ProjectStats& e = entry(p.root);
      e.name = p.name;
      add_day(e.days, r_.date);
      e.active_ms = saturating_add(e.active_ms, minutes_to_ms(p.metrics.active_minutes));
      add_day(e.session_attributed_days, r_.date);
      return;
    }
    // Without per-request file data, every date with requests is also marked session-attributed.
    const bool files_read = r_.turn_files_read.value_or(false);
    for (const SessionDigest& s : p.sessions) {
      for (const Turn& t : s.turns) {
        std::string_view root = t.root ? std::string_view(*t.root) : std::string_view(p.root);
        index_.try_emplace(t.id, Indexed{root, t.active_ms});
        ProjectStats& e = entry(root);
        // The first name set for a root stays.
        if (e.name.empty()) e.name = root == p.root ? p.name : std::string(last_path_component(root));
        add_day(e.days, r_.date);
        e.active_ms = saturating_add(e.active_ms, t.active_ms);
        if (t.interrupted) e.interrupted = saturating_add(e.interrupted, 1);
        e.denials = saturating_add(e.denials, t.denials);
        if (!files_read) add_day(e.session_attributed_days, r_.date);
        for (const std::string& error : t.errors) {
          // Errors without a command key are skipped; each keyed error adds one failure and one
          // evidence item.
          auto key = command_key(error);
          if (!key) continue;
          CommandStats& c = e.commands[*key];
          c.failures = saturating_add(c.failures, 1);
          add_day(c.days, r_.date);
          c.evidence.push_back(Evidence{r_.date, {t.id}, error});
        }
      }
    }
  }

  static uint64_t minutes_to_ms(uint64_t minutes) {
    uint64_t ms;
    // Saturates at UINT64_MAX instead of wrapping.
    return __builtin_mul_overflow(minutes, uint64_t{60000}, &ms) ? UINT64_MAX : ms;
  }

  void walk_blocker(const Blocker& b) {
    const std::string kind = normalize_blocker_kind(b.kind);
    // (root, ids) groups in root byte order.
    std::vector<std::pair<std::string_view, std::vector<std::string_view>>> groups;
    for (const std::string& id : b.turns) {
      auto it = index_.find(id);
      // Ids not indexed for this report are dropped.
      if (it == index_.end()) continue;
      auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& x) { return x.first == it->second.root; });
      if (g == groups.end()) {
        groups.emplace_back(it->second.root, std::vector<std::string_view>{});
        g = groups.end() - 1;
      }
      g->second.push_back(id);
    }
    if (groups.empty()) {
      std::string_view root;
      for (const ProjectDigest& p : r_.digest.projects) {
        if (p.name == b.project) {
          root = p.root;
          break;
        }
      }
      groups.emplace_back(root, std::vector<std::string_view>{});
    }
    // Stable sort by root bytes, so roots are processed in a fixed order.
    std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& c) { return a.first < c.first; });

    for (const auto& [root, ids] : groups) {
      // Sets hold each request once per root and per (root, kind), so a request cited by several
      // blockers adds its time once.
      auto& root_set = blocked_by_root_[root];
      auto& kind_set = blocked_by_kind_[{root, kind}];
      for (std::string_view id : ids) {
        root_set.insert(id);
        kind_set.insert(id);
      }
      ProjectStats& e = entry(root);
      if (e.name.empty()) e.name = name_of_root(root);
      // A blocker spanning two roots counts once in each.
      e.blockers = saturating_add(e.blockers, 1);
      KindStats& k = e.kinds[kind];
      k.blockers = saturating_add(k.blockers, 1);
      if (!b.resolved) k.unresolved_that_day = saturating_add(k.unresolved_that_day, 1);
      add_day(k.days, r_.date);
      Evidence ev{r_.date, {}, b.title};
      for (std::string_view id : ids)
        if (ev.turns.empty() || ev.turns.back() != id) ev.turns.emplace_back(id);
      k.evidence.push_back(std::move(ev));
    }
  }

  uint64_t active_of(const std::set<std::string_view>& ids) const {
    uint64_t sum = 0;
    // `at` cannot fail here: every id in these sets was taken from index_.
    for (std::string_view id : ids) sum = saturating_add(sum, index_.at(id).active_ms);
    return sum;
  }

  void settle_blocked_time() {
    for (const auto& [root, ids] : blocked_by_root_) {
      ProjectStats& e = entry(root);
      e.blocked_ms = saturating_add(e.blocked_ms, active_of(ids));
    }
    for (const auto& [key, ids] : blocked_by_kind_) {
      KindStats& k = entry(key.first).kinds[key.second];
      k.blocked_ms = saturating_add(k.blocked_ms, active_of(ids));
    }
  }

  ProjectStatsMap& out_;
  const Report& r_;
  // Request id -> where it belongs; the first occurrence of an id stays.
  std::unordered_map<std::string_view, Indexed> index_;
  std::map<std::string_view, std::set<std::string_view>> blocked_by_root_;
  std::map<std::pair<std::string_view, std::string>, std::set<std::string_view>> blocked_by_kind_;
};

}  // namespace

std::string normalize_blocker_kind(std::string_view stored) {
  // Trimmed and lowercased in ASCII; empty gives unclassified, a listed kind gives its canonical
  // form, and anything else gives unknown.
  std::string folded = text::ascii_lower(text::trim(stored));
  if (folded.empty()) return std::string(kKindUnclassified);
  for (std::string_view k : kBlockerKinds)
    if (folded == k) return std::string(k);
  return std::string(kKindUnknown);
}

std::string_view blocker_kind_label(std::string_view kind) {
  for (size_t i = 0; i < kBlockerKinds.size(); ++i)
    if (kind == kBlockerKinds[i]) return kKindLabels[i];
  if (kind == kKindUnknown) return "모르는 유형";
  return "미분류";
}

// Trace: "Bash `cd x && cargo test -p foo --release 2>&1`" keeps " cargo test -p foo --release
// 2>&1" after the last "&&". cargo and test are plain words, "-p foo" is kept, --release is
// skipped and 2>&1 stops the scan, giving "cargo test -p foo".
std::optional<std::string> command_key(std::string_view error) {
  static constexpr std::string_view kBash = "Bash `";
  static constexpr std::string_view kCommand = "명령 `";
  std::string_view s;
  if (text::starts_with(error, kBash)) {
    s = error.substr(kBash.size());
  } else if (text::starts_with(error, kCommand)) {
    s = error.substr(kCommand.size());
  } else {
    return std::nullopt;
  }
  s = s.substr(0, s.find('`'));
  while (text::ends_with(s, "…")) s.remove_suffix(std::string_view("…").size());
  s = after_last(s, "&&");
  s = after_last(s, ";");
  s = s.substr(0, s.find('|'));

  std::vector<std::string_view> words = split_words(s);
  std::vector<std::string_view> out;
  size_t plain = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    std::string_view w = words[i];
    // The scan stops at "--" or a redirection.
    if (w == "--" || text::starts_with(w, "2>") || text::starts_with(w, ">")) break;
    size_t eq = w.find('=');
    // Only a non-empty value after '=' counts; "--package=" is folded to "-p".
    if (eq != std::string_view::npos && eq + 1 < w.size()) {
      std::string_view name = w.substr(0, eq), value = w.substr(eq + 1);
      if (name == "-p" || name == "--package") {
        out.insert(out.end(), {"-p", value});
        continue;
      }
      if (name == "--filter") {
        out.insert(out.end(), {"--filter", value});
        continue;
      }
    }
    if (w == "-p" || w == "--filter" || w == "--package") {
      // A flag with no following word ends the scan.
      if (i + 1 >= words.size()) break;
      out.push_back(w == "--package" ? std::string_view("-p") : w);
      out.push_back(words[++i]);
      continue;
    }
    if (text::starts_with(w, "-")) continue;
    // Only the first two plain words are kept, but flags after them are still read.
    if (plain < 2) out.push_back(w);
    ++plain;
  }
  if (out.empty()) return std::nullopt;
  std::string key;
  for (std::string_view w : out) {
    if (!key.empty()) key += ' ';
    key.append(w);
  }
  return key;
}

std::vector<const Report*> report_pointers(const std::vector<ReportRef>& reports) {
  std::vector<const Report*> out;
  out.reserve(reports.size());
  for (const ReportRef& r : reports) out.push_back(r.get());
  return out;
}

ProjectStatsMap collect_project_stats(std::span<const Report* const> reports) {
  ProjectStatsMap out;
  // The collectors share one map, but each keeps its own index, so request ids never match across
  // reports.
  for (const Report* r : reports) ReportCollector(out, *r).run();
  return out;
}

// Rounds half up: 89999 ms gives 1 minute, 90000 ms gives 2.
uint64_t ms_to_minutes(uint64_t ms) { return ms / 60000 + (ms % 60000 >= 30000 ? 1 : 0); }

}  // namespace kelto
