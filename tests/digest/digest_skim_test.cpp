// The Claude Code reader skims long lines (digest/jsonl_skim.h): it parses
// only the members it reads. Here every line is read both ways, skimmed and
// parsed whole as before, and the session records must be the same bytes:
// generated transcripts of every tool-output shape the benchmarks use, a
// table of hostile lines, every cut of long lines, and random damage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <random>

#include <simdjson.h>

#include "../bench/transcript_corpus.h"
#include "digest/digest.h"
#include "digest/jsonl_index.h"
#include "digest/jsonl_escapes.h"
#include "digest/jsonl_skim.h"
#include "shared/json.h"
#include "transcripts.h"

using namespace kelto;
namespace fs = std::filesystem;
using json::Json;
using test::at;
using test::kDay;

namespace {

struct Skimming {
  explicit Skimming(bool on) { JsonlReader::skimming = on; }
  ~Skimming() { JsonlReader::skimming = true; }
};

// The session's record and its booked usage as the reader gives them, or
// "none".
std::string record_of(const fs::path& file, const DayWindow& window, bool skim) {
  Skimming s(skim);
  MessageIdSet seen;
  auto session = read_claude_session(file, window, 0, seen, {});
  if (!session) return "none";
  return json::dump_compact(write_session_digest(*session));
}

// Reads `file` whole and skimmed, the skim's strings walked each way the
// processor may walk them; answers whether the records are equal, and says
// which file and way differed.
::testing::AssertionResult same_both_ways(const fs::path& file, const DayWindow& window = kDay) {
  std::string whole = record_of(file, window, false);
  for (auto way : {jsonl::StringScan::widest, jsonl::StringScan::sse2, jsonl::StringScan::bytes}) {
    jsonl::string_scan = way;
    std::string skimmed = record_of(file, window, true);
    jsonl::string_scan = jsonl::StringScan::widest;
    if (whole != skimmed)
      return ::testing::AssertionFailure() << file << " (string scan " << static_cast<int>(way) << ")"
                                           << "\n whole:   " << whole.substr(0, 600)
                                           << "\n skimmed: " << skimmed.substr(0, 600);
  }
  return ::testing::AssertionSuccess();
}

// Text with something to escape every few characters, long enough that
// the lines holding it are skimmed.
std::string dense(size_t n, uint64_t seed = 1) {
  bench::Generator g(seed);
  return g.dense_text(n);
}

// A long user line holding a tool's result twice (the message and
// toolUseResult), as Claude Code writes it, as JSON text.
std::string tool_result_line(const std::string& output, bool error, const std::string& ts = at("09:00:02")) {
  Json block = {{"tool_use_id", "toolu_1"}, {"type", "tool_result"}, {"content", output}};
  if (error) block["is_error"] = true;
  test::Transcript t;
  Json j = t.event("user", ts);
  j["message"] = {{"role", "user"}, {"content", Json::array({block})}};
  j["toolUseResult"] = {{"stdout", output}, {"stderr", ""}, {"interrupted", false}};
  return json::dump_compact(j);
}

// A long assistant line: thinking, a tool call whose input is long, usage.
std::string assistant_line(const std::string& long_text, const std::string& ts = at("09:00:01")) {
  test::Transcript t;
  Json j = t.event("assistant", ts);
  j["message"] = {
      {"model", "claude-sonnet-4-5-20250929"},
      {"id", "msg_1"},
      {"type", "message"},
      {"role", "assistant"},
      {"content", Json::array({{{"type", "thinking"}, {"thinking", long_text}, {"signature", "sig"}},
                               {{"type", "tool_use"},
                                {"id", "toolu_1"},
                                {"name", "Bash"},
                                {"input", {{"command", "make test"}, {"description", long_text}}}}})},
      {"stop_reason", "tool_use"},
      {"usage",
       {{"input_tokens", 12}, {"output_tokens", 34}, {"cache_read_input_tokens", 5600},
        {"cache_creation_input_tokens", 700}, {"cache_creation", {{"ephemeral_1h_input_tokens", 100}}}}}};
  return json::dump_compact(j);
}

// A file of: a prompt, a tool call the result names, `line`, and a reply;
// whatever `line` is, the lines around it read.
fs::path file_around(const fs::path& dir, const std::string& name, const std::string& line) {
  static const auto [head, tail] = [] {
    test::Transcript before, after;
    before.prompt(at("09:00:00"), "run the tests");
    before.assistant(at("09:00:00"), Json::array({{{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "Bash"},
                                                   {"input", {{"command", "make test"}}}}}),
                     "msg_0", "claude-sonnet-4-5-20250929", {{"input_tokens", 3}, {"output_tokens", 4}}, "tool_use");
    after.reply(at("09:00:05"), "done");
    return std::pair{before.text(), after.text()};
  }();
  fs::path file = dir / (name + ".jsonl");
  std::ofstream(file, std::ios::binary | std::ios::trunc) << head << line << "\n" << tail;
  return file;
}

}  // namespace

TEST(SkimmedLines, GeneratedTranscriptsOfEveryToolOutputShapeReadTheSame) {
  fs::path dir = test::scratch_dir();
  const auto day = *parse_local_day(bench::kCorpusDate, 0);
  int files = 0;
  for (auto output : {bench::ToolOutput::usual, bench::ToolOutput::source, bench::ToolOutput::dense}) {
    for (int i = 0; i < 3; ++i) {
      bench::Generator g(100 + static_cast<uint64_t>(output) * 10 + static_cast<uint64_t>(i));
      fs::path file = dir / ("s" + std::to_string(files++) + ".jsonl");
      {
        std::ofstream out(file, std::ios::binary);
        bench::SessionWriter w(g, out, "/w/app", "s" + std::to_string(i), 1000, 1'500'000);
        w.set_stable_messages(i == 0);
        w.set_tool_output(output);
        w.header();
        while (!w.full()) w.turn();
      }
      EXPECT_TRUE(same_both_ways(file, day));
      // A window that cuts the session.
      EXPECT_TRUE(same_both_ways(file, DayWindow{day.start + 3600000, day.start + 4 * 3600000}));
    }
  }
}

TEST(SkimmedLines, HostileLinesReadTheSame) {
  fs::path dir = test::scratch_dir();
  const std::string out = dense(3000);
  // Each case is a long line holding "@" where the damage goes.
  const std::string user = tool_result_line(out + "@", false);
  const std::string failed = tool_result_line(out + "@", true);
  const std::string assistant = assistant_line(out + "@");
  struct Case {
    std::string name;
    std::string line;
  };
  auto in = [](const std::string& base, const std::string& what) {
    std::string s = base;
    size_t at = 0;
    while ((at = s.find('@', at)) != std::string::npos) {
      s.replace(at, 1, what);
      at += what.size();
    }
    return s;
  };
  // Members spliced in before the line's closing brace.
  auto with = [](const std::string& base, const std::string& members) {
    std::string s = base;
    s.insert(s.size() - 1, members);
    return s;
  };
  std::vector<Case> cases;
  for (const auto& [kind, base] : {std::pair<const char*, std::string>{"result", user}, {"failed", failed},
                                   {"assistant", assistant}}) {
    auto add = [&, kind = std::string(kind)](const std::string& name, std::string line) {
      cases.push_back({kind + ": " + name, std::move(line)});
    };
    add("plain", in(base, ""));
    // Escapes in text the reader never reads.
    for (const char* e : {"\\q", "\\x41", "\\u12G4", "\\u", "\\u00", "\\", "\\\\\\", "\\'", "\\U0041", "\\u0000",
                          "\\u001b[0m", "\\ud800", "\\udc00", "\\ud83d\\ude00", "\\ud800\\u0041", "\\udbff\\udfff",
                          "\\ud800\\ud800", "\\ud800x", "\\/", "\\b\\f\\n\\r\\t\\\"\\\\"})
      add(std::string("escape ") + e, in(base, e));
    // Bytes that are not UTF-8, and raw control characters, in such text.
    for (const char* b : {"\xff", "\xc0\x80", "\xe2\x82", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x80", "\t", "\x1f",
                          "\x7f", "\xf0\x9f\x98\x80"})
      add(std::string("bytes ") + b, in(base, b));
    add("NUL in a string", in(base, std::string(1, '\0')));
    add("NUL between members", with(base, std::string(",\"x\":1") + '\0'));
    add("NUL after the line", in(base, "") + std::string(1, '\0'));
    // Repeated keys: the reader takes the last.
    for (const char* m :
         {",\"type\":\"assistant\"", ",\"type\":\"user\"", ",\"timestamp\":\"2025-03-10T10:00:00.000Z\"",
          ",\"message\":{\"role\":\"user\",\"content\":\"again\"}", ",\"isSidechain\":true", ",\"isMeta\":true",
          ",\"message\":{\"model\":\"m\",\"id\":\"x\",\"usage\":{\"input_tokens\":9},\"content\":[{\"type\":"
          "\"tool_result\",\"is_error\":false,\"is_error\":true,\"content\":\"a\",\"content\":\"b\"}]}",
          ",\"message\":{\"content\":[{\"type\":\"tool_result\",\"tool_use_id\":\"toolu_1\",\"content\":\"first\","
          "\"is_error\":true,\"content\":[{\"type\":\"text\",\"text\":\"second\"}],\"is_error\":false}]}",
          ",\"message\":{\"content\":[{\"content\":\"x\",\"is_error\":true,\"type\":\"tool_result\"}]}"})
      add(std::string("repeated ") + m, with(in(base, ""), m));
    // Numbers at and past the edges, where the reader does not read them and
    // where it does.
    for (const char* n : {"1e400", "-1e400", "1.5e308", "1e308", "1e-400", "4.9e-324", "123456789012345678901234",
                          "-123456789012345678901234", "18446744073709551615", "18446744073709551616",
                          "9223372036854775807", "-9223372036854775808", "-9223372036854775809",
                          "999999999999999999", "1000000000000000000", "-", "01", "-01", "1.", ".5", "+1", "1e",
                          "1e+", "-0", "0e0", "0.0000000000000000000000000000000000001", "1E5", "1e-5", "2.5e-3",
                          "12345678901234567890123456789012345678901234567890e-30", "1ex", "1x", "Infinity", "NaN",
                          "0x10"}) {
      add(std::string("number ") + n, with(in(base, ""), std::string(",\"n\":") + n));
      add(std::string("number in an array ") + n, with(in(base, ""), std::string(",\"n\":[") + n + "]"));
    }
    add("big count in usage",
        with(in(base, ""), ",\"message\":{\"model\":\"claude-sonnet-4-5\",\"usage\":{\"input_tokens\":"
                           "123456789012345678901234,\"output_tokens\":5}}"));
    // Nesting near and past the limits.
    for (int depth : {100, 126, 127, 128, 129, 1022, 1023, 1024, 1025, 2000}) {
      add("nested arrays " + std::to_string(depth),
          with(in(base, ""), ",\"deep\":" + std::string(static_cast<size_t>(depth), '[') +
                                 std::string(static_cast<size_t>(depth), ']')));
      std::string objects;
      for (int k = 0; k < depth; ++k) objects += "{\"a\":";
      objects += "1" + std::string(static_cast<size_t>(depth), '}');
      add("nested objects " + std::to_string(depth), with(in(base, ""), ",\"deep\":" + objects));
    }
    // Literals, structure and whitespace.
    for (const char* m : {",\"x\":tru", ",\"x\":truex", ",\"x\":True", ",\"x\":nul", ",\"x\":null", ",\"x\":false",
                          ",\"x\":[1,]", ",\"x\":{\"a\":1,}", ",", ",\"x\" 1", ",\"x\":1 2", ",\"x\":[}",
                          ",\"x\":{]", ",1:2", ",\"x\":\"a\" \"b\"", ",\"x\":[]", ",\"x\":{}", " , \"x\" : [ 1 , { } ] ",
                          ",\"x\":\"a\"x", ",\"x\":1\"a\"", ",\"x\":\v1", ",\"x\":\f1", ",\"x\":'a'",
                          ",\"typ\\u0065\":\"assistant\"", ",\"is_\\u0065rror\":true", ",\"\\u0074ype\":\"user\""})
      add(std::string("structure ") + m, with(in(base, ""), m));
    add("trailing x", in(base, "") + " x");
    add("trailing object", in(base, "") + "{}");
    add("trailing comma", in(base, "") + ",");
    add("trailing spaces and CR", in(base, "") + "  \r");
    add("leading spaces", "  \t" + in(base, ""));
    add("an array", "[" + in(base, "") + "]");
    add("a string", "\"" + std::string(3000, 'a') + "\"");
  }
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(same_both_ways(file_around(dir, "h" + std::to_string(k++), c.line)));
  }
}

// A line cut at every byte (a transcript being written, a disk that filled).
// Lines shorter than the skim's threshold (2 KB) are parsed whole either
// way; the cuts start a little below it.
TEST(SkimmedLines, LinesCutAtEveryByteReadTheSame) {
  fs::path dir = test::scratch_dir();
  const std::string out = dense(1100, 7);
  int k = 0;
  for (const std::string& line : {tool_result_line(out, false), tool_result_line(out, true), assistant_line(out)}) {
    for (size_t cut = 1900; cut <= line.size(); ++cut) {
      SCOPED_TRACE(cut);
      ASSERT_TRUE(same_both_ways(file_around(dir, "c" + std::to_string(k++ % 16), line.substr(0, cut))));
    }
  }
}

// Random damage to long lines: bytes replaced, inserted or removed, drawn
// from what JSON gives meaning to.
TEST(SkimmedLines, RandomlyDamagedLinesReadTheSame) {
  fs::path dir = test::scratch_dir();
  std::mt19937_64 rng(45);
  const std::string alphabet = std::string("\"\\{}[]:,0123456789-+.eEtrufalsn u/bfx \t\r\x7f\xc3\xa9\xff\x80", 44) +
                               std::string(1, '\0');
  std::vector<std::string> bases = {tool_result_line(dense(2500, 3), false), tool_result_line(dense(2500, 4), true),
                                    assistant_line(dense(2500, 5))};
  {
    bench::Generator g(9);
    bases.push_back(tool_result_line(g.source_text(4000), true));
  }
  for (int round = 0; round < 3000; ++round) {
    std::string line = bases[rng() % bases.size()];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      const size_t at = rng() % line.size();
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0:
          line[at] = c;
          break;
        case 1:
          line.insert(line.begin() + static_cast<std::ptrdiff_t>(at), c);
          break;
        default:
          line.erase(at, 1);
          break;
      }
    }
    SCOPED_TRACE(round);
    ASSERT_TRUE(same_both_ways(file_around(dir, "r" + std::to_string(round % 16), line)));
  }
}

// The string check against the parser itself, over strings whose escapes,
// quotes, control characters and bytes past ASCII straddle the 64-byte
// blocks it works in, each alone and written twice (the second compared
// with the first, also when it differs late): whatever it passes, the
// parser takes, and every way of walking a string answers the same.
TEST(SkimmedLines, StringsTheIndexPassesAreOnesTheParserTakes) {
  std::mt19937_64 rng(64);
  // Pieces the parser takes anywhere, and pieces that may break a string
  // (or, a surrogate, that the check leaves to the parser), one in two
  // strings holding one of these.
  const char* fine[] = {"a", "\\\\", "\\\"", "\\n", "\\u0041", "\\u001b", "\xc3\xa9", "\\/", "xyz", "\x7f",
                        "\xe2\x82\xac"};
  const char* risky[] = {"\\ud800", "\\uDBFF", "\\uD8", "\\q", "\\", "\\u12", "\"", "\t", "\x1f", "\xff",
                         "\xc3", "\\U"};
  simdjson::dom::parser parser;
  std::vector<uint32_t> structurals;
  int passed = 0, refused = 0;
  for (int round = 0; round < 30000; ++round) {
    std::string body;
    const size_t want = round % 3 == 0 ? 500 + rng() % 700 : rng() % 200;
    while (body.size() < want) body += fine[rng() % std::size(fine)];
    if (rng() % 2) body.insert(rng() % (body.size() + 1), risky[rng() % std::size(risky)]);
    std::string doc;
    switch (round % 3) {
      case 0: {
        // Long enough to be remembered; the copy sometimes differs late.
        std::string copy = body;
        if (rng() % 2) copy[copy.size() - 1 - rng() % 8] = risky[rng() % std::size(risky)][0];
        doc = "{\"a\":\"" + body + "\",\"b\":\"" + copy + "\"}";
        break;
      }
      case 1:
        doc = "[\"" + body + "\"]";
        break;
      default:
        doc = "{\"k\":[1,\"" + body + "\",true]}";
        break;
    }
    const bool parser_takes = !parser.parse(simdjson::padded_string(doc)).error();
    const std::string buffer = doc + std::string(80, ' ');
    std::optional<bool> answer;
    for (auto way : {jsonl::StringScan::widest, jsonl::StringScan::sse2, jsonl::StringScan::bytes}) {
      jsonl::string_scan = way;
      const bool passes = jsonl::index_line(std::string_view(buffer.data(), doc.size()), structurals);
      jsonl::string_scan = jsonl::StringScan::widest;
      if (answer) {
        ASSERT_EQ(*answer, passes) << "string scan " << static_cast<int>(way) << ": " << doc;
      }
      answer = passes;
    }
    if (*answer) {
      ++passed;
      EXPECT_TRUE(parser_takes) << doc;
    } else {
      ++refused;
      // Refused documents are ones the parser refuses, or hold a surrogate.
      const bool surrogate = doc.find("\\ud800") != std::string::npos || doc.find("\\uDBFF") != std::string::npos ||
                             doc.find("\\uD8") != std::string::npos;
      EXPECT_TRUE(!parser_takes || surrogate) << doc;
    }
  }
  EXPECT_GT(passed, 2000);
  EXPECT_GT(refused, 2000);
}

namespace {

// The escape check read plainly, a byte at a time: each backslash before
// the end escapes the byte after it, which must be one of " \ / b f n r t u;
// a u takes the four bytes after it (read as they stand, past the end too)
// as hex digits that do not name a surrogate. A backslash as the last byte
// escapes nothing inside.
bool plain_reading(const std::string& buffer, size_t n) {
  for (size_t i = 0; i + 1 < n; ++i) {
    if (buffer[i] != '\\') continue;
    const char c = buffer[++i];
    if (c == '\0' || !std::strchr("\"\\/bfnrtu", c)) return false;
    if (c != 'u') continue;
    unsigned cp = 0;
    for (size_t k = i + 1; k <= i + 4; ++k) {
      const char h = buffer[k];
      if (!std::isxdigit(static_cast<unsigned char>(h))) return false;
      cp = cp * 16 + static_cast<unsigned>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
  }
  return true;
}

constexpr jsonl::EscapeWidth kWidths[] = {jsonl::EscapeWidth::avx512, jsonl::EscapeWidth::avx2,
                                          jsonl::EscapeWidth::sse2, jsonl::EscapeWidth::scalar};

const char* width_name(jsonl::EscapeWidth w) {
  switch (w) {
    case jsonl::EscapeWidth::avx512:
      return "avx512";
    case jsonl::EscapeWidth::avx2:
      return "avx2";
    case jsonl::EscapeWidth::sse2:
      return "sse2";
    case jsonl::EscapeWidth::scalar:
      return "scalar";
  }
  return "?";
}

// The body with its bytes outside printable ASCII as \xHH.
std::string shown(const std::string& body) {
  std::string out;
  for (unsigned char c : body) {
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

// Whether every width the processor has answers as the plain reading for
// `body` followed by `after` (what stands past the end: at least 64 bytes).
::testing::AssertionResult every_width_reads(const std::string& body, const std::string& after = "\"]}") {
  std::string buffer = body + after;
  buffer.resize(std::max(buffer.size(), body.size() + 64), ' ');
  const bool want = plain_reading(buffer, body.size());
  for (jsonl::EscapeWidth w : kWidths) {
    if (!jsonl::has_escape_width(w)) continue;
    const bool got = jsonl::plain_escapes(buffer.data(), buffer.data() + body.size(), w);
    if (got != want)
      return ::testing::AssertionFailure() << width_name(w) << " answers " << got << ", the plain reading " << want
                                           << ", for " << body.size() << " bytes: " << shown(body) << " | "
                                           << shown(after);
  }
  return ::testing::AssertionSuccess();
}

}  // namespace

// Escapes at every offset around the 64-byte blocks the vector checks work
// in, after plain text and after runs of backslashes of every parity, each
// against the plain reading on every width the processor has.
TEST(EscapeCheck, EveryWidthReadsEscapesAtEveryOffsetAsThePlainReading) {
  const char* escapes[] = {
      "\\u0041", "\\u001b", "\\uD800", "\\udbff", "\\uDC00", "\\uDFFF", "\\ud7ff", "\\uE000", "\\uDfFf", "\\ud8",
      "\\u12G4", "\\u123",  "\\uabcdef", "\\x",   "\\U0041", "\\",      "\\\\",    "\\\"",    "\\/",     "\\b",
      "\\f",     "\\n",     "\\r",      "\\t",    "\\a",     "\\0",     "\\ ",     "\\\xC3\xA9", "\\\xF5", "\\\xE2",
      "\\\\u12G4", "\\\\\\ud800", "\\u\\u0041", "\\ud800\\udc00", "\\u00e9\\", "\\uD8\\u0041"};
  // What comes before: plain text, or runs of backslashes that leave the
  // escape escaped or not.
  const std::string fill[] = {"a", "\\\\", "\\\"", "\\u0041"};
  int checked = 0;
  for (const char* e : escapes)
    for (const std::string& f : fill)
      for (size_t at = 0; at <= 140; ++at) {
        std::string body;
        while (body.size() + f.size() <= at) body += f;
        body.append(at - body.size(), 'x');
        body += e;
        for (const std::string& tail : {std::string(), std::string("z"), std::string(70, 'y')}) {
          ASSERT_TRUE(every_width_reads(body + tail)) << "escape " << shown(e) << " at " << at;
          ++checked;
        }
      }
  // A \u escape cut by the end of the string has its digits read from what
  // stands after it, as stage 1 would never give (its quote is no digit).
  for (size_t at = 56; at <= 70; ++at)
    for (const char* cut : {"\\u", "\\u0", "\\u00", "\\u004", "\\uD", "\\uD8"})
      for (const char* after : {"\"]}", "0041\"", "41\"", "800\"", "FFF\""}) {
        std::string body(at, 'x');
        body += cut;
        ASSERT_TRUE(every_width_reads(body, after)) << at;
        ++checked;
      }
  EXPECT_GT(checked, 10000);
}

// Random strings of 0 to 200 bytes drawn from what an escape is made of,
// each against the plain reading on every width the processor has; runs of
// backslashes, u's and hex digits fall across block boundaries everywhere.
TEST(EscapeCheck, EveryWidthReadsRandomStringsAsThePlainReading) {
  std::mt19937_64 rng(2024);
  const char alphabet[] = "\\\\\\\\uuuudD8aF0G\"/bfnrtx\xC3\xA9 ";
  int passed = 0, refused = 0;
  for (int round = 0; round < 60000; ++round) {
    const size_t n = rng() % 201;
    std::string body(n, ' ');
    for (char& c : body) c = alphabet[rng() % (sizeof alphabet - 1)];
    // Half the strings only \u escapes and plain bytes, so that many pass.
    if (round % 2) {
      body.clear();
      while (body.size() < n) {
        const uint64_t r = rng();
        if (r % 4) {
          body.push_back(static_cast<char>('a' + r % 26));
        } else {
          char u[8];
          std::snprintf(u, sizeof u, "\\u%04X", static_cast<unsigned>((r >> 8) % 0x10000));
          body += (r >> 32) % 2 ? u : std::string(u, 2) + "d" + std::string(u + 3, 3);
        }
      }
    }
    const bool ok = plain_reading(body + std::string(64, '"'), body.size());
    ++(ok ? passed : refused);
    ASSERT_TRUE(every_width_reads(body)) << "round " << round;
  }
  EXPECT_GT(passed, 5000);
  EXPECT_GT(refused, 5000);
}
