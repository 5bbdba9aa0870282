// The Claude transcript reader (and the booking of its usage into a day's
// counted ids) over one transcript whose message ids and tool-call ids all
// share one value of libstdc++'s std::hash (see colliding_ids.h), against
// the same transcript with random ids of the same length, in the same run.
// 40,000 assistant lines, each with a message id and a tool call, and a
// failed result for every tenth call (a look-up of its id): about 18 MB a
// file, made once into the build folder. Each pass runs in a fresh process
// so that its CPU time is its own; passes are interleaved and the best of
// each counts.
//
// Goal: colliding ids cost no more than random ones (ratio within noise of
// 1.0); a table keyed by a hash anyone can compute made the colliding file
// quadratic.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "colliding_ids.h"
#include "digest/digest.h"
#include "shared/allocator.h"
#include "spawn.h"
#include "transcript_corpus.h"

namespace fs = std::filesystem;
using namespace kelto;

namespace {

constexpr const char* kCorpusVersion = "colliding ids v1";
constexpr size_t kMessages = 40000;
constexpr const char* kDate = bench::kCorpusDate;

fs::path corpus_dir() { return fs::path(KELTO_BENCH_SCRATCH) / "digest" / "colliding-ids"; }

std::string timestamp(uint64_t second_of_day) {
  return fmt::format("{}T{:02}:{:02}:{:02}.000Z", kDate, second_of_day / 3600, second_of_day / 60 % 60,
                     second_of_day % 60);
}

void write_transcript(const fs::path& file, const std::vector<std::string>& message_ids,
                      const std::vector<std::string>& tool_ids) {
  std::ofstream out(file, std::ios::binary);
  const std::string head =
      R"({"parentUuid":null,"isSidechain":false,"userType":"external","cwd":"/home/dev/app","sessionId":"s1",)"
      R"("version":"2.1.3","gitBranch":"main",)";
  out << head << R"("type":"user","message":{"role":"user","content":"look through the logs"},"uuid":"u0",)"
      << R"("timestamp":")" << timestamp(8 * 3600) << "\"}\n";
  for (size_t i = 0; i < message_ids.size(); ++i) {
    const std::string ts = timestamp(8 * 3600 + 1 + i * 57600 / message_ids.size());
    out << head << R"("message":{"model":"claude-sonnet-4-5-20250929","id":)" << bench::json_string(message_ids[i])
        << R"(,"type":"message","role":"assistant","content":[{"type":"tool_use","id":)"
        << bench::json_string(tool_ids[i])
        << R"(,"name":"Bash","input":{"command":"grep -rn needle logs/","description":"Search the logs"}}],)"
        << R"("stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":3,"output_tokens":1}},)"
        << R"("requestId":"req_1","type":"assistant","uuid":"a)" << i << R"(","timestamp":")" << ts << "\"}\n";
    if (i % 10 == 0) {
      out << head << R"("type":"user","message":{"role":"user","content":[{"tool_use_id":)"
          << bench::json_string(tool_ids[i])
          << R"(,"type":"tool_result","content":"grep: logs/: No such file or directory","is_error":true}]},)"
          << R"("uuid":"r)" << i << R"(","timestamp":")" << ts << "\"}\n";
    }
  }
}

void make_corpus(const fs::path& dir) {
  std::printf("generating the corpus into %s (once) ...\n", dir.c_str());
  std::fflush(stdout);
  fs::remove_all(dir);
  fs::create_directories(dir);
  write_transcript(dir / "colliding.jsonl", bench::colliding_ids("msg_01Ab", kMessages, 1),
                   bench::colliding_ids("toolu_01", kMessages, 2));
  write_transcript(dir / "random.jsonl", bench::random_ids("msg_01Ab", kMessages, 1),
                   bench::random_ids("toolu_01", kMessages, 2));
}

int child(const std::string& mode) {
  const fs::path file = corpus_dir() / (mode + ".jsonl");
  const DayWindow window = *parse_local_day(kDate, 0);
  MessageIdSet seen;
  auto s = read_claude_session(file, window, 0, seen, {});
  if (!s) return 1;
  std::printf("  %s: %" PRIu64 " tool calls, %" PRIu64 " failed, %" PRIu64 " tokens, %zu ids counted\n", mode.c_str(),
              s->tool_calls, s->tool_errors, s->usage.tokens.total(), seen.size());
  return s->tool_calls == kMessages && seen.size() == kMessages ? 0 : 1;
}

double run_child(const std::string& self, const char* mode, bool show) {
  bench::Sample sample = bench::run_self({self, "--child", mode}, "/dev/null", show);
  if (!sample.exited_ok) {
    std::fprintf(stderr, "pass %s failed\n", mode);
    std::exit(1);
  }
  return sample.cpu_us / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  kelto::allocator::settle_at_start(argv);
  if (argc > 2 && std::string(argv[1]) == "--child") return child(argv[2]);

  const fs::path dir = bench::ensure_corpus(corpus_dir(), kCorpusVersion, make_corpus);
  std::printf("corpus: 2 transcripts of %zu messages, %.1f MB and %.1f MB\n", kMessages,
              static_cast<double>(fs::file_size(dir / "colliding.jsonl")) / 1e6,
              static_cast<double>(fs::file_size(dir / "random.jsonl")) / 1e6);
  std::fflush(stdout);
  const std::string exe = fs::read_symlink("/proc/self/exe").native();
  const char* modes[] = {"random", "colliding"};
  double best[2] = {0, 0};
  const int rounds = 5;
  for (int r = 0; r < rounds; ++r) {
    for (int m = 0; m < 2; ++m) {
      double cpu = run_child(exe, modes[m], r == 0);
      if (r == 0 || cpu < best[m]) best[m] = cpu;
    }
  }
  std::printf("random ids:     %8.3f s CPU\n", best[0]);
  std::printf("colliding ids:  %8.3f s CPU\n", best[1]);
  std::printf("colliding / random: %.2f (goal: within noise of 1.0)\n", best[1] / best[0]);
  return 0;
}
