// The answer checks on hostile agent text: ids wrapped in brackets nested
// 100000 deep (200 KB), and a 4 MiB answer whose every text is such a nest.
//
// Baselines, in the same run: strip_id_refs of a plain text of the same
// size with as many ids (one cut each, nothing nested), and parsing the
// answer's JSON text, which every answer costs before it is checked.
// Goal: the nest within 3x of the plain text, the check of the 4 MiB answer
// within 1x of its parse.
#include <cstdio>
#include <string>

#include "reports/daily.h"
#include "report_corpus.h"

using namespace kelto;
using bench::median_ms;

int main() {
  const IdSet ids{"t1"};
  const size_t depth = 100000;
  const std::string nested = "작업 " + std::string(depth, '(') + "t1" + std::string(depth, ')') + " 끝";
  std::string plain;
  while (plain.size() < nested.size()) plain += "작업 t1 끝 ";
  size_t sink = 0;
  const double plain_ms = median_ms(5, [&] { sink += strip_id_refs(plain, ids).size(); });
  const double nested_ms = median_ms(5, [&] { sink += strip_id_refs(nested, ids).size(); });
  std::printf("strip_id_refs, plain %zu KB: %.2f ms\n", plain.size() >> 10, plain_ms);
  std::printf("strip_id_refs, nested %zu KB: %.2f ms (%.2fx plain)\n", nested.size() >> 10, nested_ms,
              nested_ms / plain_ms);

  DayDigest day;
  day.date = "2025-09-22";
  day.projects.resize(1);
  day.projects[0].sessions.resize(1);
  day.projects[0].sessions[0].turns.push_back(Turn{.id = "t1", .active_ms = 600000});
  json::Json answer = {{"headline", "h"}, {"time", json::Json::array()}, {"blockers", json::Json::array()}};
  while (answer.dump().size() < (4u << 20)) {
    answer["time"].push_back({{"label", "a"}, {"turns", {"t1"}}, {"note", nested}});
    answer["blockers"].push_back({{"title", "b"}, {"turns", {"t1"}}, {"cause", nested}});
  }
  const std::string text = answer.dump();
  const double parse_ms = median_ms(5, [&] { sink += json::parse_strict(text)->size(); });
  const double check_ms = median_ms(5, [&] { sink += read_day_answer(answer, day)->time.size(); });
  std::printf("answer of %zu KB: parse %.2f ms, checks %.2f ms (%.2fx parse)\n", text.size() >> 10, parse_ms,
              check_ms, check_ms / parse_ms);
  return sink == 0;
}
