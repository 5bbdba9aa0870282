// The daily agent's answer made trustworthy: the program computes every
// minute, takes ids out of the texts and keeps only diagrams that cannot
// break the viewer or carry links.

#include <algorithm>
#include <array>
#include <climits>
#include <map>
#include <set>

#include <fmt/format.h>
#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include "digest/work_time.h"
#include "reports/daily.h"
#include "reports/runner.h"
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

// Where an id was taken out: no character has this value.
constexpr char32_t kCut = 0xFFFFFFFF;

// Characters that glue a name together ("t3.large", "x-t3", "a/t3"): an
// id-like run with one of these and a letter or digit on the other side is
// part of a longer name, not an id.
bool is_joiner(char32_t c) { return c == '.' || c == '-' || c == '_' || c == '/' || c == ':'; }
bool is_ascii_alnum(char32_t c) { return is_ascii_letter(c) || is_ascii_digit(c); }

// What the tidy step may touch around a cut.
bool is_tidy_char(char32_t c) { return c == kCut || c == '(' || c == ')' || c == ',' || text::is_whitespace(c); }

}  // namespace

// The nine replacements run as rounds: each in turn over the whole text,
// and the round again until it changes nothing. Rounds are not the same as
// any one order of replacing (" ,)" keeps its space, " ,())" does not), so
// the rounds are followed as they are; but a place can change in a round
// only next to a change of an earlier one, so after the first round each
// replacement looks only at the places a change touched since it last ran.
// Nested brackets "((((,))))" then cost one look per bracket, not one round
// over the whole text per level.
std::string tidy_after_cut(std::string_view s) {
  struct Rule {
    std::string_view find;
    uint32_t keep;  // which character of `find` stays; kGone: none
  };
  constexpr uint32_t kGone = UINT32_MAX;
  // The one character each replacement leaves is one of the characters it
  // finds: "(, " becomes "(", ", )" becomes ")", "()" nothing.
  static constexpr std::array<Rule, 9> kRules{{
      {"(, ", 0},
      {", )", 2},
      {"(,", 0},
      {",)", 1},
      {", ,", 0},
      {"()", kGone},
      {"( )", kGone},
      {"  ", 0},
      {" ,", 1},
  }};
  const auto n = static_cast<uint32_t>(s.size());
  std::vector<uint32_t> prev(n), next(n);
  for (uint32_t i = 0; i < n; ++i) {
    prev[i] = i == 0 ? kGone : i - 1;
    next[i] = i + 1 == n ? kGone : i + 1;
  }
  std::vector<bool> gone(n, false);
  uint32_t head = n == 0 ? kGone : 0;
  auto unlink = [&](uint32_t i) {
    gone[i] = true;
    if (prev[i] != kGone)
      next[prev[i]] = next[i];
    else
      head = next[i];
    if (next[i] != kGone) prev[next[i]] = prev[i];
  };
  // Where each replacement must look in its next run: the starts of the
  // places that changed since it last ran, and the start its own run had
  // to pass over.
  std::array<std::vector<uint32_t>, kRules.size()> due;
  auto mark = [&](uint32_t i) {
    if (i == kGone) return;
    for (auto& d : due) d.push_back(i);
  };
  std::vector<uint32_t> starts;
  for (bool first = true;; first = false) {
    bool changed = false;
    for (size_t r = 0; r < kRules.size(); ++r) {
      const Rule& rule = kRules[r];
      if (first) {
        starts.resize(n);
        for (uint32_t i = 0; i < n; ++i) starts[i] = i;
      } else {
        starts.swap(due[r]);
        due[r].clear();
        std::sort(starts.begin(), starts.end());
        starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
      }
      // As a replace-all goes on after what it put in: a start before
      // `from` overlaps a replacement already made in this run.
      uint32_t from = 0;
      std::array<uint32_t, 3> found{};
      for (uint32_t at : starts) {
        if (at < from || gone[at]) continue;
        size_t k = 0;
        for (uint32_t i = at; k < rule.find.size() && i != kGone && s[i] == rule.find[k]; i = next[i]) found[k++] = i;
        if (k != rule.find.size()) continue;
        const uint32_t last = found[k - 1];
        const uint32_t before = prev[at];
        for (size_t j = 0; j < k; ++j)
          if (j != rule.keep) unlink(found[j]);
        from = last + 1;
        changed = true;
        // The places that now hold a new pair of neighbours start at most
        // two characters before it; the kept character was passed over.
        const uint32_t left = rule.keep == 0 ? found[0] : before;
        if (rule.keep != kGone) mark(found[rule.keep]);
        if (left != kGone) {
          mark(left);
          mark(prev[left]);
        }
      }
    }
    if (!changed) break;
  }
  std::string out;
  out.reserve(s.size());
  for (uint32_t i = head; i != kGone; i = next[i]) out += s[i];
  return out;
}

namespace {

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
      run = tidy_after_cut(run);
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

namespace {

// ICU's character break iterator, one a thread: made once, pointed at each
// text in turn.
class CharacterBreaks {
 public:
  CharacterBreaks() {
    UErrorCode status = U_ZERO_ERROR;
    it_ = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
    if (U_FAILURE(status) && it_) {
      ubrk_close(it_);
      it_ = nullptr;
    }
  }
  ~CharacterBreaks() {
    if (it_) ubrk_close(it_);
  }
  CharacterBreaks(const CharacterBreaks&) = delete;
  CharacterBreaks& operator=(const CharacterBreaks&) = delete;

  // The last grapheme-cluster boundary of `s` at or before byte `at` (a
  // character's start); `at` itself when ICU cannot answer.
  size_t last_at_or_before(std::string_view s, size_t at) {
    if (!it_) return at;
    UErrorCode status = U_ZERO_ERROR;
    UText text = UTEXT_INITIALIZER;
    // Offsets are 32-bit; the cut lies within the first few KB, and what
    // lies beyond the next character never moves a boundary before it.
    utext_openUTF8(&text, s.data(), static_cast<int64_t>(std::min<size_t>(s.size(), INT32_MAX)), &status);
    ubrk_setUText(it_, &text, &status);
    size_t out = at;
    if (U_SUCCESS(status)) {
      const int32_t pos = static_cast<int32_t>(at);
      const int32_t b = ubrk_isBoundary(it_, pos) ? pos : ubrk_preceding(it_, pos);
      out = b == UBRK_DONE || b < 0 ? 0 : static_cast<size_t>(b);
    }
    utext_close(&text);
    return out;
  }

 private:
  UBreakIterator* it_ = nullptr;
};

}  // namespace

std::string clip_agent_chars(std::string_view s) {
  // The cut falls where a reader's character ends (an accent stays with its
  // letter, a flag keeps both letters, an emoji family its joiners, a
  // decomposed Hangul syllable its jamo, an Indic conjunct its consonants):
  // the last grapheme-cluster boundary at or before kAgentTextChars scalar
  // values, by ICU's rules (the Unicode rules with the conjuncts, which
  // utf8proc before Unicode 15.1 split).
  size_t i = 0, count = 0;
  while (i < s.size() && count < kAgentTextChars) {
    size_t len = 1;
    text::decode_at(s, i, &len);
    i += len;
    ++count;
  }
  if (i >= s.size()) return std::string(s);
  thread_local CharacterBreaks breaks;
  const size_t boundary = breaks.last_at_or_before(s, i);
  // One cluster longer than the whole allowance (a letter under thousands
  // of marks) is cut where the count ends rather than lost.
  std::string out(s.substr(0, boundary > 0 ? boundary : i));
  out.append("\xE2\x80\xA6");
  return out;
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

namespace {

void clip_agent_text(std::string& s) {
  // Bytes are never fewer than characters: most texts pass on this alone.
  if (s.size() > kAgentTextChars) s = clip_agent_chars(s);
}

void clip_each(std::vector<std::string>& list) {
  for (std::string& s : list) clip_agent_text(s);
}

void clip_blocks(std::vector<TimeBlock>& time, std::vector<Blocker>& blockers, std::vector<Visual>& visuals,
                 Analysis& analysis) {
  for (TimeBlock& b : time)
    for (std::string* s : {&b.label, &b.project, &b.note}) clip_agent_text(*s);
  for (Blocker& b : blockers)
    for (std::string* s : {&b.title, &b.project, &b.signal, &b.cause, &b.fix, &b.kind}) clip_agent_text(*s);
  // A diagram's source is not cut: cut short it would be another diagram,
  // and one that long is refused whole.
  for (Visual& v : visuals)
    for (std::string* s : {&v.title, &v.caption}) clip_agent_text(*s);
  clip_each(analysis.observations);
  clip_each(analysis.suggestions);
}

}  // namespace

void clip_agent_texts(Summary& s) {
  clip_agent_text(s.headline);
  for (ProjectSummary& p : s.projects) {
    clip_agent_text(p.name);
    clip_agent_text(p.summary);
    for (auto* list : {&p.done, &p.in_progress, &p.next}) clip_each(*list);
  }
  for (OpenUpdate& u : s.open_updates) {
    clip_agent_text(u.id);
    clip_agent_text(u.status);
  }
  clip_blocks(s.time, s.blockers, s.visuals, s.analysis);
}

void clip_agent_texts(WeekSummary& s) {
  clip_agent_text(s.headline);
  for (WeekProject& p : s.projects) {
    clip_agent_text(p.name);
    clip_agent_text(p.summary);
    for (auto* list : {&p.shipped, &p.ongoing, &p.next}) clip_each(*list);
  }
  clip_blocks(s.time, s.blockers, s.visuals, s.analysis);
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

namespace {

// Ids mermaid cannot draw, compared as mermaid compares them (case
// matters: `End` and `Default` are plain ids). Its own words: statements
// (styling, classes, links, callbacks, nesting, accessibility texts), the
// chart's headers and a link's targets, each read as that word and never
// as an id. And the names every JavaScript object has (`constructor`,
// `__proto__`, ...): mermaid keeps nodes in plain objects, where these
// are taken, and throws.
bool is_chart_keyword(std::string_view id) {
  static constexpr std::array<std::string_view, 30> kKeywords{
      "graph",         "flowchart",        "subgraph",         "end",
      "style",         "linkStyle",        "interpolate",      "classDef",
      "class",         "click",            "call",             "href",
      "_self",         "_blank",           "_parent",          "_top",
      "accTitle",      "accDescr",         "__proto__",        "constructor",
      "hasOwnProperty", "isPrototypeOf",   "propertyIsEnumerable", "toLocaleString",
      "toString",      "valueOf",          "__defineGetter__", "__defineSetter__",
      "__lookupGetter__", "__lookupSetter__"};
  return std::find(kKeywords.begin(), kKeywords.end(), id) != kKeywords.end();
}

// Reads the statements of a work-flow chart after its header, refusing
// anything else: chains of nodes (an id, with a label in one of the usual
// shapes' brackets, plain or in double quotes) joined by arrows or lines,
// each with an optional |label|, one chain a line or between semicolons.
class ChartReader {
 public:
  explicit ChartReader(std::string_view s) : s_(s) {}

  bool statements() {
    for (;;) {
      while (i_ < s_.size() && (is_blank(s_[i_]) || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == ';')) ++i_;
      if (i_ == s_.size()) return true;
      if (!chain()) return false;
      skip_blanks();
      if (i_ < s_.size() && s_[i_] != '\n' && s_[i_] != '\r' && s_[i_] != ';') return false;
    }
  }

 private:
  static bool is_blank(char c) { return c == ' ' || c == '\t'; }
  static bool is_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  char peek(size_t k = 0) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }
  bool take(std::string_view t) {
    if (s_.substr(i_).substr(0, t.size()) != t) return false;
    i_ += t.size();
    return true;
  }
  void skip_blanks() {
    while (is_blank(peek())) ++i_;
  }

  bool chain() {
    if (!node()) return false;
    for (;;) {
      size_t before = i_;
      skip_blanks();
      if (!arrow()) {
        i_ = before;
        return true;
      }
      // An arrow without a head takes an "o" or "x" right after it as its
      // end ("A---xyz" joins A to "yz").
      if (peek() == 'o' || peek() == 'x') {
        char last = s_[i_ - 1];
        if (last == '-' || last == '=') return false;
      }
      skip_blanks();
      if (peek() == '|') {
        ++i_;
        if (!label("|")) return false;
        skip_blanks();
      }
      if (!node()) return false;
    }
  }

  bool node() {
    size_t start = i_;
    while (is_id_char(peek())) ++i_;
    std::string_view id = s_.substr(start, i_ - start);
    if (id.empty() || is_chart_keyword(id)) return false;
    // A lone "o" or "x" against an arrow is read as the arrow's circle or
    // cross end ("o-->B"), and the arrow then has no start.
    if ((id == "o" || id == "x") && (peek() == '-' || peek() == '=' || peek() == '.')) return false;
    // Longer openings first: "((" is not "(" and a label starting "(".
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kShapes{{
        {"(((", ")))"},
        {"([", "])"},
        {"[[", "]]"},
        {"[(", ")]"},
        {"((", "))"},
        {"{{", "}}"},
        {"[/", "/]"},
        {"[\\", "\\]"},
        {"[", "]"},
        {"(", ")"},
        {"{", "}"},
        {">", "]"},
    }};
    for (const auto& [open, close] : kShapes)
      if (take(open)) return label(close);
    return true;
  }

  // A label and the text that closes it: one double-quoted text, or a
  // plain one with no bracket, bar, quote or backtick.
  bool label(std::string_view close) {
    if (peek() == '"') {
      size_t end = s_.find_first_of("\"\n\r`", i_ + 1);
      if (end == std::string_view::npos || s_[end] != '"') return false;
      i_ = end + 1;
      return take(close);
    }
    size_t start = i_;
    while (i_ < s_.size() && std::string_view("[](){}|\"`<>\\/\n\r").find(s_[i_]) == std::string_view::npos) ++i_;
    return i_ > start && take(close);
  }

  // "-->", "---", "-.->", "-.-", "==>", "===", "~~~", longer as mermaid
  // allows.
  bool arrow() {
    size_t start = i_;
    auto run = [&](char c) {
      size_t n = 0;
      while (peek() == c) ++i_, ++n;
      return n;
    };
    if (size_t dashes = run('-')) {
      if (dashes == 1 && peek() == '.') {
        run('.');
        if (!take("-")) return i_ = start, false;
        take(">");
        return true;
      }
      if (dashes >= 2 && take(">")) return true;
      if (dashes >= 3) return true;
    } else if (size_t bars = run('=')) {
      if (bars >= 2 && take(">")) return true;
      if (bars >= 3) return true;
    } else if (run('~') >= 3) {
      return true;
    }
    i_ = start;
    return false;
  }

  std::string_view s_;
  size_t i_ = 0;
};

// `word` followed by any white space, as mermaid reads a statement.
bool has_statement_word(std::string_view m, std::string_view word) {
  for (size_t pos = m.find(word); pos != std::string_view::npos; pos = m.find(word, pos + 1)) {
    size_t at = pos + word.size();
    if (at >= m.size()) continue;
    size_t len = 1;
    if (text::is_whitespace(text::decode_at(m, at, &len))) return true;
  }
  return false;
}

// Mermaid reads any line holding "direction" and a direction ("direction
// TB", even inside a label) as a direction statement, whole: the nodes on
// it are never drawn.
bool has_direction_statement(std::string_view m) {
  static constexpr std::string_view kWord = "direction";
  for (size_t pos = m.find(kWord); pos != std::string_view::npos; pos = m.find(kWord, pos + 1)) {
    size_t at = pos + kWord.size(), len = 1;
    size_t blanks = at;
    while (blanks < m.size() && text::is_whitespace(text::decode_at(m, blanks, &len))) blanks += len;
    if (blanks == at) continue;
    std::string_view rest = m.substr(blanks, 2);
    for (std::string_view dir : {"TB", "BT", "RL", "LR", "TD"})
      if (rest == dir) return true;
  }
  return false;
}

}  // namespace

bool validate_visual(const Visual& v) {
  std::string_view m = text::trim(v.mermaid);
  if (m.size() > 2000) return false;
  // "@{" gives a node an image or an icon, ":::" a class, "%%" starts a
  // directive that may turn settings back on.
  static constexpr std::array<std::string_view, 8> kRefused{"classDef", "linkStyle", "%%", "<",
                                                            "javascript:", "href",   "@{", ":::"};
  for (std::string_view bad : kRefused)
    if (m.find(bad) != std::string_view::npos) return false;
  for (std::string_view word : {"click", "class", "style"})
    if (has_statement_word(m, word)) return false;
  if (has_direction_statement(m)) return false;
  std::string_view first = m.substr(0, m.find('\n'));
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  first = text::trim(first);
  if (first.size() < 12 || !(text::starts_with(first, "flowchart LR") || text::starts_with(first, "flowchart TD")))
    return false;
  // The header is the whole first statement.
  std::string_view rest = m.substr(12);
  size_t len = 1;
  if (!rest.empty() && rest.front() != ';' && !text::is_whitespace(text::decode_at(rest, 0, &len))) return false;
  if (!ChartReader(rest).statements()) return false;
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
  if (!read) return err(answer_shape_failure(kAnswerShapeError, read.error()));
  Summary s = std::move(read).value();
  clip_agent_texts(s);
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
