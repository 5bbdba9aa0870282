// Files on the user's disk that are not what a transcript reader expects:
// named pipes, devices, lines with no end. None may hang the digest, grow
// its memory without bound or cost more than the file itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "digest/digest.h"
#include "shared/text.h"
#include "transcripts.h"

using namespace kelto;
namespace fs = std::filesystem;
using json::Json;
using test::at;
using test::kDay;

namespace {

constexpr std::chrono::seconds kLimit{20};

// A Claude Code transcript with one prompt inside the day.
test::Transcript one_prompt(const std::string& words) {
  test::Transcript t;
  t.prompt(at("09:00:00"), words);
  return t;
}

// A Codex session file with one prompt inside the day.
void codex_session(const fs::path& dir, const std::string& name, const std::string& words) {
  test::CodexSession c;
  c.meta(at("08:00:00"), "/w/codex", "main", name);
  c.prompt(at("08:00:01"), words);
  c.write(dir, name);
}

uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

uint64_t peak_resident_bytes() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<uint64_t>(ru.ru_maxrss) * 1024;
}

}  // namespace

TEST(HostileFiles, NamedPipesWhereTranscriptsAreExpectedAreSkipped) {
  fs::path dir = test::scratch_dir();
  test::set_env("HOME", dir.string());
  ::unsetenv("CODEX_HOME");
  fs::path claude = dir / ".claude";
  fs::path codex = dir / ".codex";
  // A pipe in a project folder, one in the session's subagents folder, one
  // in a Codex day folder and one among the archived sessions; each beside
  // a real file that must still be read.
  fs::path real = one_prompt("real claude work").write(claude / "projects/-w-proj/real.jsonl");
  test::make_fifo(claude / "projects/-w-proj/pipe.jsonl");
  test::make_fifo(claude / "projects/-w-proj/real/subagents/agent-1.jsonl");
  codex_session(codex / "sessions/2025/03/10", "rollout-a.jsonl", "real codex work");
  test::make_fifo(codex / "sessions/2025/03/10/rollout-pipe.jsonl");
  test::make_fifo(codex / "archived_sessions/rollout-pipe.jsonl");

  test::finishes_within(kLimit, [&] {
    auto day = compute_day_digest("2025-03-10", 0, DigestSources{{claude}, {}});
    ASSERT_TRUE(day.has_value());
    std::vector<std::string> prompts;
    for (const auto& p : day->projects)
      for (const auto& s : p.sessions) prompts.insert(prompts.end(), s.prompts.begin(), s.prompts.end());
    std::sort(prompts.begin(), prompts.end());
    EXPECT_EQ(prompts, (std::vector<std::string>{"real claude work", "real codex work"}));
  });
}

TEST(HostileFiles, ATranscriptLinkedToADeviceReadsAsUnreadable) {
  fs::path dir = test::scratch_dir();
  fs::create_directories(dir);
  fs::create_symlink("/dev/zero", dir / "zero.jsonl");
  test::finishes_within(kLimit, [&] {
    MessageIdSet seen;
    EXPECT_EQ(read_claude_session(dir / "zero.jsonl", kDay, 0, seen, {}), std::nullopt);
    EXPECT_EQ(read_codex_session(dir / "zero.jsonl", kDay, 0), std::nullopt);
    JsonlReader reader;
    EXPECT_FALSE(reader.open(dir / "zero.jsonl").ok());
    EXPECT_FALSE(reader.open(dir).ok());
  });
}

TEST(HostileFiles, ALineLongerThanTheLimitIsSkippedWithoutBeingHeld) {
  fs::path dir = test::scratch_dir();
  // A good line, 200 MiB without a line feed (a hole in a sparse file: no
  // disk used), then good lines again.
  fs::path p = dir / "long.jsonl";
  std::string head = one_prompt("before the long line").text();
  test::Transcript after;
  after.prompt(at("10:00:00"), "after the long line");
  after.reply(at("10:00:05"), "done");
  {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    const off_t hole_end = static_cast<off_t>(head.size() + (200u << 20));
    std::string rest = "x\n" + after.text();
    ASSERT_EQ(::pwrite(fd, rest.data(), rest.size(), hole_end), static_cast<ssize_t>(rest.size()));
    ::close(fd);
  }
  test::finishes_within(kLimit, [&] {
    const uint64_t before = resident_bytes();
    MessageIdSet seen;
    auto s = read_claude_session(p, kDay, 0, seen, {});
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->prompts, (std::vector<std::string>{"before the long line", "after the long line"}));
    EXPECT_EQ(s->replies, std::vector<std::string>{"done"});
    // The reader held at most the longest line kept and a chunk.
    EXPECT_LT(peak_resident_bytes(), before + (100u << 20));
  });

  // Just under the limit a line is still read.
  JsonlReader reader;
  fs::path q = dir / "just-under.jsonl";
  std::string big(JsonlReader::kMaxLineBytes - 64, 'a');
  test::write_file(q, "{\"k\":\"" + big + "\"}\n{\"k\":1}\n");
  ASSERT_TRUE(reader.open(q).ok());
  auto first = reader.next_line();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), big.size() + 8);
  auto second = reader.next_line();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, "{\"k\":1}");
  EXPECT_FALSE(reader.next_line().has_value());
  reader.close(true);
}

// A failed tool result's text is clipped before it is copied; what the turn
// keeps is what the whole text would have given.
TEST(HostileFiles, ToolErrorsAreClippedBeforeTheyAreCopied) {
  fs::path dir = test::scratch_dir();
  std::string words;
  for (int i = 0; words.size() < (1u << 20); ++i) words += "word" + std::to_string(i) + (i % 7 ? " " : "\n\t ");
  const std::string spaces(20000, ' ');
  const std::string korean = [] {
    std::string k;
    for (int i = 0; i < 3000; ++i) k += "실패 ";
    return k;
  }();
  struct Case {
    const char* name;
    std::vector<std::string> blocks;  // one block: the content is a plain string
  };
  const std::vector<Case> cases{
      {"short string", {"exit status 1"}},
      {"long string", {words}},
      {"blocks", {"first", words, "last"}},
      {"whitespace around few characters", {spaces + "a" + spaces, spaces + "b " + spaces + "c" + spaces}},
      {"just over the kept length", {std::string(4097, 'x')}},
      {"characters of several bytes", {korean, "끝"}},
      {"short blocks", {"a", "", "  b  ", "c"}},
      {"long then whitespace only", {words, spaces}},
  };
  for (const auto& c : cases) {
    Json content;
    std::string whole;
    if (c.blocks.size() == 1) {
      content = c.blocks[0];
      whole = c.blocks[0];
    } else {
      content = Json::array();
      for (size_t i = 0; i < c.blocks.size(); ++i) {
        content.push_back({{"type", "text"}, {"text", c.blocks[i]}});
        if (i) whole += ' ';
        whole += c.blocks[i];
      }
      content.push_back({{"type", "image"}, {"source", "x"}});
    }
    test::Transcript t;
    t.prompt(at("09:00:00"), "go");
    t.tool(at("09:00:01"), "call-1", "Bash", {{"command", "make"}});
    std::string line = json::dump_compact(Json{{"type", "user"},
                                               {"timestamp", at("09:00:02")},
                                               {"message",
                                                {{"role", "user"},
                                                 {"content", Json::array({{{"tool_use_id", "call-1"},
                                                                            {"type", "tool_result"},
                                                                            {"is_error", true},
                                                                            {"content", content}}})}}}});
    t.raw(line);
    fs::path p = t.write(dir / "errors.jsonl");
    MessageIdSet seen;
    auto s = read_claude_session(p, kDay, 0, seen, {});
    ASSERT_TRUE(s.has_value()) << c.name;
    ASSERT_EQ(s->turns.size(), 1u) << c.name;

    SessionDigest want;
    add_tool_error(want, 1, "Bash `make`", whole);
    EXPECT_EQ(s->turns[0].errors, want.turns[0].errors) << c.name;
  }
}

TEST(HostileFiles, ACodexHomeThroughALinkCountsItsSessionsOnce) {
  fs::path dir = test::scratch_dir();
  test::set_env("HOME", dir.string());
  codex_session(dir / ".codex/sessions/2025/03/10", "rollout-a.jsonl", "counted once");
  fs::create_directory_symlink(dir / ".codex", dir / "dotfiles-codex");
  test::set_env("CODEX_HOME", (dir / "dotfiles-codex").string());
  EXPECT_EQ(list_codex_session_files(kDay),
            std::vector<fs::path>{dir / "dotfiles-codex/sessions/2025/03/10/rollout-a.jsonl"});
  auto day = compute_day_digest("2025-03-10", 0, DigestSources{});
  ASSERT_TRUE(day.has_value());
  EXPECT_EQ(day->metrics.sessions, 1u);
  EXPECT_EQ(day->metrics.prompts, 1u);
}
