// The day digest reads its files on several threads; what it answers must
// not depend on that.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "digest/digest.h"
#include "digest/digest_batch.h"
#include "git_support.h"
#include "parallel.h"
#include "shared/allocator.h"
#include "transcripts.h"

using namespace kelto;

namespace {

namespace fs = std::filesystem;
using json::Json;
using test::at;
using test::counts;
using test::Transcript;
using CodexSession = test::CodexSession;

Json usage_of(uint64_t input, uint64_t output) { return {{"input_tokens", input}, {"output_tokens", output}}; }

// Several transcripts of both agents in two projects and a temporary folder.
// The first transcript is by far the longest, so that in parallel it ends
// last, and it shares a message id with a later one: the message must count
// in the first file whatever order the reads end in. One transcript has a
// subagent, one a broken line; one Codex file changes model midway.
fs::path write_day(const fs::path& dir) {
  const fs::path projects = dir / "claude" / "projects";
  const std::string app = (dir / "app").string(), lib = (dir / "lib").string();
  {
    Transcript t;
    t.cwd = app;
    for (int i = 0; i < 400; ++i) {
      std::string hh = (i / 60 < 10 ? "0" : "") + std::to_string(i / 60);
      std::string mm = (i % 60 < 10 ? "0" : "") + std::to_string(i % 60);
      t.prompt(at((hh + ":" + mm + ":00").c_str()), "step " + std::to_string(i) + std::string(2000, 'x'));
      t.assistant(at((hh + ":" + mm + ":30").c_str()), Json::array({{{"type", "text"}, {"text", "ok"}}}),
                  "msg_a" + std::to_string(i), "claude-opus-4-5-20251101", usage_of(100 + i, 10));
    }
    t.assistant(at("07:00:00"), Json::array(), "msg_shared", "claude-sonnet-4-5", usage_of(0, 777));
    t.write(projects / "-app" / "a-first.jsonl");
  }
  for (int f = 0; f < 6; ++f) {
    Transcript t;
    t.cwd = f % 2 ? lib : app;
    std::string h = "1" + std::to_string(f);
    t.prompt(at((h + ":00:00").c_str()), "task " + std::to_string(f));
    t.assistant(at((h + ":00:05").c_str()), Json::array(), "msg_b" + std::to_string(f), "claude-haiku-4-5",
                usage_of(5000 + static_cast<uint64_t>(f), 50));
    if (f == 2) t.assistant(at((h + ":00:06").c_str()), Json::array(), "msg_shared", "claude-sonnet-4-5", usage_of(0, 5));
    if (f == 3) t.raw("{not json");
    t.reply(at((h + ":01:00").c_str()), "done " + std::to_string(f));
    fs::path file = t.write(projects / (f % 2 ? "-lib" : "-app") / ("b" + std::to_string(f) + ".jsonl"));
    if (f == 4) {
      Transcript side;
      side.cwd = app;
      side.assistant(at((h + ":00:30").c_str()), Json::array(), "msg_side", "claude-haiku-4-5", usage_of(3, 3));
      side.write(file.parent_path() / file.stem() / "subagents" / "agent-1.jsonl");
    }
  }
  {
    Transcript t;
    t.cwd = "/tmp/scratch-try";
    t.prompt(at("18:00:00"), "try");
    t.assistant(at("18:00:01"), Json::array(), "msg_tmp", "claude-haiku-4-5", usage_of(9, 9));
    t.write(projects / "-tmp" / "c.jsonl");
  }
  const fs::path day = dir / "codex" / "sessions" / "2025" / "03" / "10";
  for (int f = 0; f < 3; ++f) {
    CodexSession c;
    std::string h = "0" + std::to_string(f + 7);
    c.meta(at((h + ":00:00").c_str()), f == 2 ? "/tmp/codex-try" : lib, "main", "0199-" + std::to_string(f));
    c.context(at((h + ":00:01").c_str()), "gpt-5-codex");
    c.prompt(at((h + ":00:02").c_str()), "codex task " + std::to_string(f));
    c.tokens(at((h + ":00:10").c_str()), counts(1000, 400, 20));
    c.context(at((h + ":05:00").c_str()), "gpt-5");
    c.prompt(at((h + ":05:01").c_str()), "more");
    c.tokens(at((h + ":05:10").c_str()), counts(3000, 1400, 70));
    c.done(at((h + ":05:20").c_str()), "fine");
    c.write(day, "rollout-2025-03-10T0" + std::to_string(f + 7) + "-00-00-" + std::to_string(f) + ".jsonl");
  }
  return dir;
}

std::string digest_bytes(const fs::path& dir) {
  DigestSources sources;
  sources.claude_dirs = {dir / "claude"};
  auto d = compute_day_digest("2025-03-10", 0, sources);
  EXPECT_TRUE(d);
  return d ? json::dump_compact(write_day_digest(*d)) : std::string();
}

}  // namespace

TEST(DayDigestParallel, SameBytesAsTheSequentialDigest) {
  fs::path dir = fs::canonical(test::scratch_dir());
  test::isolate_git(dir / "home");
  test::set_env("CODEX_HOME", (dir / "codex").string());
  write_day(dir);

  parallel::set_thread_limit(1);
  const std::string sequential = digest_bytes(dir);
  parallel::set_thread_limit(0);
  ASSERT_GT(parallel::thread_count(), 1u) << "needs more than one core to mean anything";
  for (int round = 0; round < 5; ++round) EXPECT_EQ(digest_bytes(dir), sequential) << "round " << round;

  // The fixture holds what the test is about: both agents, the shared
  // message counted once (in the first file), the subagent's use, scratch.
  auto d = read_day_digest(json::parse_strict(sequential).value()).value();
  ASSERT_EQ(d.agent_usage.count("claude"), 1u);
  ASSERT_EQ(d.agent_usage.count("codex"), 1u);
  EXPECT_EQ(d.scratch_usage.size(), 2u);
  const SessionDigest* first = nullptr;
  for (const auto& p : d.projects)
    for (const auto& s : p.sessions)
      if (s.session == "a-first") first = &s;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->usage.by_model.at("claude-sonnet-4-5").tokens.output, 777u);
  EXPECT_EQ(d.agent_usage.at("claude").by_model.at("claude-sonnet-4-5").tokens.output, 777u);
  EXPECT_EQ(d.agent_usage.at("codex").by_model.size(), 2u);
}

TEST(DayDigestParallel, BatchOfDaysReadsEachFileOnceWithTheSameBytes) {
  fs::path dir = fs::canonical(test::scratch_dir());
  test::isolate_git(dir / "home");
  test::set_env("CODEX_HOME", (dir / "codex").string());
  write_day(dir);
  // Sessions across midnight on both sides, and a message repeated by a
  // transcript of the next day.
  const fs::path projects = dir / "claude" / "projects";
  {
    Transcript t;
    t.cwd = (dir / "app").string();
    t.prompt(at("23:00:00", "2025-03-09"), "late");
    t.assistant(at("23:59:00", "2025-03-09"), Json::array(), "msg_late", "claude-haiku-4-5", usage_of(11, 1));
    t.assistant(at("00:01:00"), Json::array(), "msg_cross", "claude-haiku-4-5", usage_of(22, 2));
    t.reply(at("00:02:00"), "ok");
    t.write(projects / "-app" / "a0-cross.jsonl");
  }
  {
    Transcript t;
    t.cwd = (dir / "lib").string();
    t.prompt(at("23:30:00"), "night");
    t.assistant(at("23:59:30"), Json::array(), "msg_cross", "claude-haiku-4-5", usage_of(22, 2));
    t.assistant(at("00:10:00", "2025-03-11"), Json::array(), "msg_next", "claude-haiku-4-5", usage_of(33, 3));
    t.reply(at("00:11:00", "2025-03-11"), "ok");
    t.write(projects / "-lib" / "z-next.jsonl");
  }
  DigestSources sources;
  sources.claude_dirs = {dir / "claude"};
  const char* dates[] = {"2025-03-09", "2025-03-10", "2025-03-11"};
  auto bytes_of = [&](const char* date) {
    auto d = compute_day_digest(date, 0, sources);
    return d ? json::dump_compact(write_day_digest(*d)) : std::string("none");
  };
  std::vector<std::string> alone;
  for (const char* date : dates) alone.push_back(bytes_of(date));
  EXPECT_NE(alone[0], alone[2]);

  std::vector<DayWindow> windows;
  for (const char* date : dates) windows.push_back(*parse_local_day(date, 0));
  {
    // One day after the other, then all at once: each file read once per
    // batch gives every day the bytes it has alone.
    TranscriptBatch batch(windows);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(bytes_of(dates[i]), alone[i]) << dates[i];
    // The same day again in the same batch reads its files anew.
    EXPECT_EQ(bytes_of(dates[1]), alone[1]);
  }
  {
    TranscriptBatch batch(windows);
    std::vector<std::string> together(3);
    parallel::for_each_index(3, [&](size_t i) { together[i] = bytes_of(dates[i]); });
    EXPECT_EQ(together, alone);
  }
  {
    // Read ahead: the days choose their files from the batch's one listing,
    // which also tells which sessions have a subagent folder, and give the
    // same bytes (the subagent's message among them).
    TranscriptBatch batch(windows);
    batch.read_ahead(sources.claude_dirs);
    auto d = compute_day_digest(dates[1], 0, sources);
    ASSERT_TRUE(d);
    EXPECT_EQ(json::dump_compact(write_day_digest(*d)), alone[1]);
    uint64_t b4_output = 0;
    for (const auto& p : d->projects)
      for (const auto& s : p.sessions)
        if (s.session == "b4") b4_output = s.usage.tokens.output;
    EXPECT_EQ(b4_output, 54u) << "its own 50, its reply's 1 and its subagent's 3";
    std::vector<std::string> together(3);
    parallel::for_each_index(3, [&](size_t i) { together[i] = bytes_of(dates[i]); });
    EXPECT_EQ(together, alone);
  }
  {
    // A transcript that grew after the batch read it is read again.
    std::string after;
    {
      TranscriptBatch batch(windows);
      EXPECT_EQ(bytes_of(dates[0]), alone[0]);
      Transcript more;
      more.cwd = (dir / "lib").string();
      more.prompt(at("08:00:00", "2025-03-11"), "morning");
      more.assistant(at("08:00:05", "2025-03-11"), Json::array(), "msg_more", "claude-haiku-4-5", usage_of(44, 4));
      std::ofstream(projects / "-lib" / "z-next.jsonl", std::ios::app) << more.text();
      after = bytes_of(dates[2]);
    }
    EXPECT_NE(after, alone[2]);
    EXPECT_EQ(after, bytes_of(dates[2]));
  }
}

TEST(ParallelPool, EveryIndexOnceNestedCallsAndErrors) {
  parallel::set_thread_limit(0);
  // Each index once, from several threads when there are cores for them.
  std::vector<std::atomic<int>> hits(2000);
  parallel::for_each_index(hits.size(), [&](size_t i) { hits[i].fetch_add(1); });
  for (size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i].load(), 1) << i;

  // Jobs that start jobs of their own finish, however many levels deep.
  std::atomic<size_t> leaves{0};
  parallel::for_each_index(16, [&](size_t) {
    parallel::for_each_index(16, [&](size_t) { parallel::for_each_index(4, [&](size_t) { leaves.fetch_add(1); }); });
  });
  EXPECT_EQ(leaves.load(), 16u * 16u * 4u);

  // A job that throws: every other job still runs, then the error comes out.
  std::atomic<size_t> ran{0};
  EXPECT_THROW(parallel::for_each_index(100,
                                        [&](size_t i) {
                                          ran.fetch_add(1);
                                          if (i == 50) throw std::runtime_error("job 50");
                                        }),
               std::runtime_error);
  EXPECT_EQ(ran.load(), 100u);

  // One thread: everything on the caller, in order.
  parallel::set_thread_limit(1);
  std::vector<size_t> order;
  const auto caller = std::this_thread::get_id();
  parallel::for_each_index(5, [&](size_t i) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    order.push_back(i);
  });
  EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2, 3, 4}));
  parallel::set_thread_limit(0);
}

// While a heavy job runs, each thread's file reader keeps its buffers from
// one file to the next (fresh ones were faulted in for every file); once
// the job is over no thread that worked for it holds them, since the job's
// heaps take large pages, which a kept buffer would hold at rest.
TEST(ParallelPool, AHeavyJobsReadersKeepTheirBuffersUntilItEnds) {
  const fs::path file = test::scratch_dir() / "lines.jsonl";
  {
    std::ofstream out(file);
    for (int i = 0; i < 200; ++i) out << R"({"type":"user","n":)" << i << R"(,"text":")" << std::string(500, 'x') << "\"}\n";
  }
  auto read_once = [&] {
    JsonlReader& r = JsonlReader::of_this_thread();
    ASSERT_TRUE(r.open(file));
    size_t lines = 0;
    while (auto line = r.next_line())
      if (!r.parse(*line).error()) ++lines;
    EXPECT_EQ(lines, 200u);
    r.close(true);
  };
  // Only the threads that worked for the job: a reader elsewhere keeps
  // its buffers at rest as ever.
  constexpr size_t kJobs = 64;
  std::vector<size_t> held_in_job(kJobs);
  std::vector<std::thread::id> worked(kJobs);
  {
    allocator::HeavyJob job;
    parallel::for_each_index(kJobs, [&](size_t i) {
      read_once();
      held_in_job[i] = JsonlReader::of_this_thread().held_bytes();
      worked[i] = std::this_thread::get_id();
      // Long enough for every worker to take some.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
  }
  for (size_t i = 0; i < kJobs; ++i) EXPECT_GT(held_in_job[i], 64u << 10) << i;
  auto worked_for_the_job = [&](std::thread::id id) { return std::find(worked.begin(), worked.end(), id) != worked.end(); };
  if (worked_for_the_job(std::this_thread::get_id())) {
    EXPECT_LT(JsonlReader::of_this_thread().held_bytes(), 1024u) << "the thread that ended the job";
  }
  std::vector<std::pair<std::thread::id, size_t>> after(kJobs);
  parallel::for_each_index(kJobs, [&](size_t i) {
    after[i] = {std::this_thread::get_id(), JsonlReader::of_this_thread().held_bytes()};
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
  size_t checked = 0;
  for (const auto& [id, held] : after) {
    if (!worked_for_the_job(id)) continue;
    ++checked;
    EXPECT_LT(held, 1024u);
  }
  EXPECT_GT(checked, 0u);
  if (parallel::thread_count() > 1) {
    std::sort(worked.begin(), worked.end());
    EXPECT_GT(std::unique(worked.begin(), worked.end()) - worked.begin(), 1) << "the pool's workers took no part";
  }
  // Outside a job the reader keeps them, as ever.
  read_once();
  EXPECT_GT(JsonlReader::of_this_thread().held_bytes(), 64u << 10);
}
