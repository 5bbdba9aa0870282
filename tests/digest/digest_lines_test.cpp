// Every kind of user-role line the two clients write, as recorded from
// them (tests/digest/fixtures/lines/, README.md there), read by the digest:
// which lines are requests, in what words, which are stopped. Each fixture
// is read whole, then cut at local midnight just before its line of the
// kind: the day before and the day after each hold the requests made in
// them, a stopped request stays stopped on its own day, and neither day
// gains a request for the other's.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "digest/digest.h"
#include "digest/digest_batch.h"
#include "transcripts.h"

using namespace kelto;

namespace {

namespace fs = std::filesystem;
using json::Json;

constexpr uint64_t kDayMs = 86400000;

struct Want {
  size_t line = 0;  // the line that makes the request
  std::string text;
  bool stopped = false;
};

struct LineCase {
  std::string name, client, kind;
  size_t cut = 0;  // the line of the kind
  std::vector<Want> requests;
};

std::vector<LineCase> cases() {
  const fs::path dir = fs::path(KELTO_TEST_DATA) / "digest" / "fixtures" / "lines";
  auto parsed = json::parse_ordered(test::read_file(dir / "truth.json"));
  EXPECT_TRUE(parsed) << parsed.error();
  std::vector<LineCase> out;
  if (!parsed) return out;
  for (const Json& c : *parsed) {
    LineCase lc;
    lc.name = c.at("fixture").get<std::string>();
    lc.client = c.at("client").get<std::string>();
    lc.kind = c.at("kind").get<std::string>();
    lc.cut = c.at("cut").get<size_t>();
    for (const Json& r : c.at("requests"))
      lc.requests.push_back({r.at("line").get<size_t>(), r.at("text").get<std::string>(), r.value("stopped", false)});
    out.push_back(std::move(lc));
  }
  return out;
}

// The moment of each line of a fixture (0 for a line without one).
std::vector<uint64_t> line_moments(const std::string& text) {
  std::vector<uint64_t> out;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    auto line = json::parse_ordered(std::string_view(text).substr(at, end - at));
    uint64_t moment = 0;
    if (line && line->is_object() && line->contains("timestamp") && (*line)["timestamp"].is_string())
      moment = parse_rfc3339_ms((*line)["timestamp"].get<std::string>()).value_or(0);
    out.push_back(moment);
    at = end + 1;
  }
  return out;
}

// The requests a client's reader finds in `window`, as "text[ · stopped]";
// the turn of work seen before a window's first request is no request and
// is never the stopped one.
std::vector<std::string> requests_of(const LineCase& c, const std::optional<SessionDigest>& s) {
  std::vector<std::string> out;
  if (!s) return out;
  for (const Turn& t : s->turns) {
    if (t.prompt == kContinuedPrompt) {
      EXPECT_FALSE(t.interrupted) << c.name << ": work before the window's first request marked stopped";
      continue;
    }
    out.push_back(t.prompt + (t.interrupted ? " · stopped" : ""));
  }
  return out;
}

std::vector<std::string> requests_in(const LineCase& c, const fs::path& file, const DayWindow& window) {
  if (c.client == "codex") return requests_of(c, read_codex_session(file, window, 0));
  MessageIdSet seen;
  return requests_of(c, read_claude_session(file, window, 0, seen, {}));
}

// The same, for Claude Code's transcripts read once for several windows
// (as the usage report reads them).
std::vector<std::vector<std::string>> requests_in_one_read(const LineCase& c, const fs::path& file,
                                                           const std::vector<DayWindow>& windows) {
  auto reads = read_claude_file_windows(file, windows);
  std::vector<std::vector<std::string>> out;
  if (!reads) return out;
  for (size_t i = 0; i < windows.size(); ++i) {
    MessageIdSet seen;
    auto s = book_claude_usage(std::move((*reads)[i]), windows[i], 0, seen);
    if (s && s->activity.empty()) s.reset();
    out.push_back(requests_of(c, s));
  }
  return out;
}

TEST(ClientLines, EveryKindAsTheDigestReadsIt) {
  const std::vector<LineCase> all = cases();
  ASSERT_FALSE(all.empty());
  const fs::path dir = fs::path(KELTO_TEST_DATA) / "digest" / "fixtures" / "lines";
  for (const LineCase& c : all) {
    SCOPED_TRACE(c.name + " (" + c.kind + ")");
    const std::string text = test::fill_placeholders(test::read_file(dir / (c.name + ".jsonl")), "/w/proj");
    const std::vector<uint64_t> moments = line_moments(text);
    ASSERT_LT(c.cut, moments.size());
    const uint64_t cut = moments[c.cut];
    ASSERT_NE(cut, 0u);
    const fs::path file = test::scratch_dir() / (c.name + ".jsonl");
    test::write_file(file, text);
    // Long since written to: a request left without an answer at its end
    // was taken back.
    test::set_mtime_ms(file, *parse_rfc3339_ms("2020-01-01T00:00:00Z"));

    std::vector<std::string> whole, before, after;
    for (const Want& w : c.requests) {
      ASSERT_LT(w.line, moments.size());
      const std::string seen = w.text + (w.stopped ? " · stopped" : "");
      whole.push_back(seen);
      (moments[w.line] < cut ? before : after).push_back(seen);
    }
    const DayWindow day_before{cut - 10 * kDayMs, cut}, day_after{cut, cut + 10 * kDayMs};
    EXPECT_EQ(requests_in(c, file, {cut - 10 * kDayMs, cut + 10 * kDayMs}), whole) << "read whole";
    EXPECT_EQ(requests_in(c, file, day_before), before) << "the day before midnight";
    EXPECT_EQ(requests_in(c, file, day_after), after) << "the day after midnight";
    if (c.client == "claude") {
      EXPECT_EQ(requests_in_one_read(c, file, {day_before, day_after}),
                (std::vector<std::vector<std::string>>{before, after}))
          << "both days in one read";
    }
  }
}

}  // namespace
