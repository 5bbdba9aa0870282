// The daily agent's answer made trustworthy: the program computes every
// minute, takes ids out of the texts and keeps only diagrams that cannot
// break the viewer or carry links.

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include <fmt/format.h>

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
  return ids.empty() ? 0 : whole_minutes(sum);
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

}  // namespace

std::string strip_id_refs(std::string_view input) {
  std::vector<char32_t> cs;
  cs.reserve(input.size());
  for (size_t i = 0; i < input.size();) {
    size_t len = 1;
    cs.push_back(text::decode_at(input, i, &len));
    i += len;
  }

  std::string out;
  out.reserve(input.size());
  for (size_t i = 0; i < cs.size();) {
    bool boundary = i == 0 || !(is_ascii_letter(cs[i - 1]) || is_ascii_digit(cs[i - 1]));
    if (boundary) {
      if (size_t n = id_ref_length(cs, i)) {
        i += n;
        while (i < cs.size() && is_hangul_syllable(cs[i])) ++i;
        continue;
      }
    }
    text::append_utf8(out, cs[i]);
    ++i;
  }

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
    std::string before = out;
    for (const auto& [find, with] : kTidy) replace_all(out, find, with);
    if (out == before) break;
  }

  std::string_view t = text::trim(out);
  while (!t.empty() && (t.back() == ',' || t.back() == ' ')) t.remove_suffix(1);
  return std::string(t);
}

void strip_summary_ids(std::vector<TimeBlock>& time, std::vector<Blocker>& blockers) {
  for (TimeBlock& b : time) b.note = strip_id_refs(b.note);
  for (Blocker& b : blockers) {
    b.title = strip_id_refs(b.title);
    b.signal = strip_id_refs(b.signal);
    b.cause = strip_id_refs(b.cause);
    b.fix = strip_id_refs(b.fix);
  }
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
  auto read = summary_from_value(answer);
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
  if (!unlisted.turns.empty() && unlisted_ms >= 30000) {
    unlisted.label = std::string(kUnlistedRequests);
    unlisted.minutes = whole_minutes(unlisted_ms);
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

  strip_summary_ids(s.time, s.blockers);
  keep_valid_visuals(s.visuals);
  return s;
}

}  // namespace kelto
