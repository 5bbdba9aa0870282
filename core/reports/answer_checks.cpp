// The daily agent's answer made trustworthy: the program computes every
// minute, takes ids out of the texts and keeps only diagrams that cannot
// break the viewer or carry links.

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include <fmt/format.h>

#include "digest/work_time.h"
#include "reports/daily.h"
#include "shared/text.h"

namespace kelto {

namespace {

using MinutesMap = std::map<std::string, uint64_t>;  // request id -> active ms, byte order

MinutesMap request_ms(const DayDigest& day) {
  MinutesMap out;
  for (const ProjectDigest& p : day.projects)
    for (const SessionDigest& s : p.sessions)
      for (const Turn& t : s.turns) out.emplace(t.id, t.active_ms);
  return out;
}

uint64_t minutes_of(const std::vector<std::string>& ids, const MinutesMap& ms) {
  uint64_t sum = 0;
  for (const std::string& id : ids) sum = saturating_add(sum, ms.at(id));
  return ids.empty() ? 0 : work_minutes(sum);
}

template <class T>
void sort_by_minutes(std::vector<T>& list) {
  std::stable_sort(list.begin(), list.end(), [](const T& a, const T& b) { return a.minutes > b.minutes; });
}

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_hangul_syllable(char32_t c) { return c >= 0xAC00 && c <= 0xD7A3; }

// The length of an id reference at `i` of `cs`, or 0: an optional date
// prefix "MM-DD." (itself after an optional "W", as week ids have it),
// then t, T or B, or P after a date prefix, then digits, then no letter.
size_t id_ref_length(const std::vector<char32_t>& cs, size_t i) {
  auto at = [&](size_t k) -> char32_t { return k < cs.size() ? cs[k] : 0; };
  auto date_prefix = [&](size_t k) {
    return is_ascii_digit(at(k)) && is_ascii_digit(at(k + 1)) && at(k + 2) == '-' && is_ascii_digit(at(k + 3)) &&
           is_ascii_digit(at(k + 4)) && at(k + 5) == '.';
  };
  auto rest = [&](size_t k, bool dated) -> size_t {
    char32_t letter = at(k);
    if (!(letter == 't' || letter == 'T' || letter == 'B' || (dated && letter == 'P'))) return 0;
    size_t j = k + 1;
    if (!is_ascii_digit(at(j))) return 0;
    while (is_ascii_digit(at(j))) ++j;
    if (j < cs.size() && is_ascii_letter(cs[j])) return 0;
    return j - i;
  };
  if (at(i) == 'W' && date_prefix(i + 1))
    if (size_t n = rest(i + 7, true)) return n;
  if (date_prefix(i))
    if (size_t n = rest(i + 6, true)) return n;
  return rest(i, false);
}

void replace_all(std::string& s, std::string_view find, std::string_view with) {
  size_t pos = 0;
  while ((pos = s.find(find, pos)) != std::string::npos) {
    s.replace(pos, find.size(), with);
    pos += with.size();
  }
}

// Where an id was taken out: no character has this value.
constexpr char32_t kCut = 0xFFFFFFFF;

// Characters that glue a name together ("t3.large", "x-t3", "a/t3"): an
// id-like run with one of these and a letter or digit on the other side is
// part of a longer name, not an id.
bool is_joiner(char32_t c) { return c == '.' || c == '-' || c == '_' || c == '/' || c == ':'; }
bool is_ascii_alnum(char32_t c) { return is_ascii_letter(c) || is_ascii_digit(c); }

// What the tidy step may touch around a cut.
bool is_tidy_char(char32_t c) { return c == kCut || c == '(' || c == ')' || c == ',' || text::is_whitespace(c); }

// The punctuation a removed id leaves behind, tidied until nothing changes.
std::string tidy(std::string s) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kTidy{{
      {"(, ", "("},
      {", )", ")"},
      {"(,", "("},
      {",)", ")"},
      {", ,", ","},
      {"()", ""},
      {"( )", ""},
      {"  ", " "},
      {" ,", ","},
  }};
  for (;;) {
    std::string before = s;
    for (const auto& [find, with] : kTidy) replace_all(s, find, with);
    if (s == before) return s;
  }
}

bool ends_with_space_or_comma(std::string_view s) {
  if (s.empty()) return false;
  if (s.back() == ',') return true;
  return text::trim_end(s).size() != s.size();
}

}  // namespace

std::string strip_id_refs(std::string_view input, const IdSet& ids) {
  std::vector<char32_t> cs;
  cs.reserve(input.size());
  for (size_t i = 0; i < input.size();) {
    size_t len = 1;
    cs.push_back(text::decode_at(input, i, &len));
    i += len;
  }
  auto at = [&](size_t k) -> char32_t { return k < cs.size() ? cs[k] : 0; };

  // Ids become cuts; everything else stays as it was.
  std::vector<char32_t> kept;
  kept.reserve(cs.size());
  bool cut_any = false;
  for (size_t i = 0; i < cs.size();) {
    bool boundary = i == 0 || (!is_ascii_alnum(cs[i - 1]) && !(is_joiner(cs[i - 1]) && i >= 2 && is_ascii_alnum(cs[i - 2])));
    if (boundary) {
      if (size_t n = id_ref_length(cs, i)) {
        size_t j = i + n;
        bool whole = !(is_joiner(at(j)) && is_ascii_alnum(at(j + 1)));
        std::string id;
        for (size_t k = i; k < j; ++k) id += static_cast<char>(cs[k]);  // the pattern is ASCII
        if (whole && ids.count(id)) {
          while (j < cs.size() && is_hangul_syllable(cs[j])) ++j;
          kept.push_back(kCut);
          cut_any = true;
          i = j;
          continue;
        }
      }
    }
    kept.push_back(cs[i]);
    ++i;
  }
  if (!cut_any) return std::string(input);

  // Only the punctuation and space around a cut is tidied; the text's own
  // spacing elsewhere (two spaces inside a command, say) stays.
  std::string out;
  out.reserve(input.size());
  bool tidy_start = false, tidy_end = false;
  for (size_t i = 0; i < kept.size();) {
    if (!is_tidy_char(kept[i])) {
      text::append_utf8(out, kept[i]);
      ++i;
      continue;
    }
    size_t j = i;
    bool has_cut = false;
    std::string run;
    for (; j < kept.size() && is_tidy_char(kept[j]); ++j) {
      if (kept[j] == kCut)
        has_cut = true;
      else
        text::append_utf8(run, kept[j]);
    }
    if (has_cut) {
      run = tidy(std::move(run));
      tidy_start = tidy_start || i == 0;
      tidy_end = tidy_end || j == kept.size();
    }
    out += run;
    i = j;
  }
  std::string_view t = out;
  if (tidy_start) t = text::trim_start(t);
  // Commas and white space may alternate at the end ("…,\t,"): drop both
  // until neither is left.
  if (tidy_end)
    while (ends_with_space_or_comma(t)) t = t.back() == ',' ? t.substr(0, t.size() - 1) : text::trim_end(t);
  return std::string(t);
}

void strip_summary_ids(std::vector<TimeBlock>& time, std::vector<Blocker>& blockers, const IdSet& ids) {
  for (TimeBlock& b : time) b.note = strip_id_refs(b.note, ids);
  for (Blocker& b : blockers) {
    b.title = strip_id_refs(b.title, ids);
    b.signal = strip_id_refs(b.signal, ids);
    b.cause = strip_id_refs(b.cause, ids);
    b.fix = strip_id_refs(b.fix, ids);
  }
}

json::Json without_agent_minutes(const json::Json& answer) {
  json::Json out = answer;
  if (!out.is_object()) return out;
  for (std::string_view list : {"time", "blockers"}) {
    auto it = out.find(std::string(list));
    if (it == out.end() || !it->is_array()) continue;
    for (json::Json& item : *it)
      if (item.is_object()) item.erase("minutes");
  }
  return out;
}

bool validate_visual(const Visual& v) {
  static constexpr std::array<std::string_view, 9> kRefused{
      "click ", "classDef", "class ", "style ", "linkStyle", "%%{", "<", "javascript:", "href"};
  std::string_view m = text::trim(v.mermaid);
  for (std::string_view bad : kRefused)
    if (m.find(bad) != std::string_view::npos) return false;
  std::string_view first = m.substr(0, m.find('\n'));
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  first = text::trim(first);
  if (first.size() < 12 || !(text::starts_with(first, "flowchart LR") || text::starts_with(first, "flowchart TD")))
    return false;
  if (m.size() > 2000) return false;
  return !text::trim(v.title).empty();
}

void keep_valid_visuals(std::vector<Visual>& visuals) {
  std::erase_if(visuals, [](const Visual& v) { return !validate_visual(v); });
  if (visuals.size() > 2) visuals.resize(2);
}

Result<Summary> read_day_answer(const json::Json& answer, const DayDigest& day) {
  // The program computes every minute, so whatever the agent wrote there
  // (a fraction, a text, null) must not cost the whole summary.
  auto read = summary_from_value(without_agent_minutes(answer));
  if (!read) return err(fmt::format(fmt::runtime(kAnswerShapeError), read.error()));
  Summary s = std::move(read).value();
  MinutesMap ms = request_ms(day);

  std::set<std::string> claimed;
  for (TimeBlock& b : s.time) {
    std::erase_if(b.turns, [&](const std::string& id) { return !ms.count(id) || !claimed.insert(id).second; });
    b.minutes = minutes_of(b.turns, ms);
  }
  TimeBlock unlisted;
  uint64_t unlisted_ms = 0;
  for (const auto& [id, active] : ms) {
    if (claimed.count(id)) continue;
    unlisted.turns.push_back(id);
    unlisted_ms = saturating_add(unlisted_ms, active);
  }
  if (!unlisted.turns.empty() && work_minutes(unlisted_ms) > 0) {
    unlisted.label = std::string(kUnlistedRequests);
    unlisted.minutes = work_minutes(unlisted_ms);
    s.time.push_back(std::move(unlisted));
  }
  std::erase_if(s.time, [](const TimeBlock& b) { return b.minutes == 0; });
  sort_by_minutes(s.time);

  for (Blocker& b : s.blockers) {
    std::erase_if(b.turns, [&](const std::string& id) { return !ms.count(id); });
    b.turns.erase(std::unique(b.turns.begin(), b.turns.end()), b.turns.end());
    b.minutes = minutes_of(b.turns, ms);
  }
  sort_by_minutes(s.blockers);

  IdSet ids;
  for (const auto& [id, _] : ms) ids.insert(id);
  strip_summary_ids(s.time, s.blockers, ids);
  keep_valid_visuals(s.visuals);
  return s;
}

}  // namespace kelto
