// Project status lines in real git repositories: wrapping and unwrapping
// round-trip settings.local.json and info/exclude, the list of projects, and
// the project folder check.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "git_support.h"
#include "saver_processes.h"
#include "shared/files.h"
#include "shared/statusline_state.h"
#include "shared/time.h"
#include "shared/user_file_change.h"
#include "agents/statusline.h"
#include "support.h"
#include "agents/agent_files_support.h"

using namespace kelto;
namespace fs = std::filesystem;
using json::Json;

namespace {

// Every listing in this file is handed kNow rather than reading the clock. The day files are named
// from it with ms_to_date, and an event 31 days before it is left out of the listing.
constexpr uint64_t kNow = 1741608000000;  // 2025-03-10T12:00:00Z

// Goes through test::parsed, so an invalid text fails the test with the text printed and gives a
// null Json instead of stopping the test.
Json parse(const std::string& text) { return test::parsed(text); }

struct ProjectEnv : test::AgentFilesEnv {
  // settings.local.json is the file the wrap edits or creates. settings.json is only read, and
  // tests check that it comes back unchanged.
  static fs::path local(const fs::path& p) { return p / ".claude/settings.local.json"; }
  static fs::path shared(const fs::path& p) { return p / ".claude/settings.json"; }
  // Runs git_init at dir/name on every call, so each call needs a fresh name; the exclude-file
  // loop uses each case's name as its folder.
  fs::path repo(const std::string& name) const {
    fs::path r = dir / name;
    test::git_init(r);
    return r;
  }
  // In a linked worktree .git is a file, not a folder, so the worktree test reads the exclude file
  // through the main repository.
  static fs::path exclude(const fs::path& repo) { return repo / ".git/info/exclude"; }
  // Raw bytes, so a wrap that should write nothing can be checked to leave statusline.json byte
  // for byte as it was.
  std::string state_text() const { return test::read_file(data / "statusline.json"); }
  // Whether git sees the project's settings.local.json as untracked.
  static bool untracked(const fs::path& repo, const std::string& rel) {
    std::string out = test::git_in(repo, {"status", "--porcelain", "--untracked-files=all"});
    return out.find("?? " + rel) != std::string::npos;
  }
};

// Three members in this order, with a padding member in statusLine. The wrap must replace the
// command in place and keep the rest, and the unwrap must give this exact text back.
const std::string kLocal = R"json({
  "permissions": {
    "allow": [
      "Bash(make:*)"
    ]
  },
  "statusLine": {
    "type": "command",
    "command": "bash .claude/line.sh",
    "padding": 1
  },
  "env": {
    "A": "1"
  }
}
)json";

// Shared settings with only a status line; a folder holding just this needs the wrap to create
// settings.local.json.
const std::string kShared = R"({
  "statusLine": {
    "type": "command",
    "command": "echo shared-line"
  }
}
)";

}  // namespace

TEST(ProjectStatusline, WrapAtTheRootRoundTripsTheFileItsModeAndTheExcludeFile) {
  ProjectEnv env;
  fs::path repo = env.repo("repo");
  test::write_file(env.local(repo), kLocal);
  ::chmod(env.local(repo).c_str(), 0640);
  // git init writes its own exclude file; its bytes are kept so kelto's lines can be checked as an
  // exact suffix and their removal as an exact return.
  std::string exclude_before = test::read_file(env.exclude(repo));
  ASSERT_TRUE(env.untracked(repo, ".claude/settings.local.json"));

  auto s = wrap_project_statusline(repo.string());
  ASSERT_TRUE(s.ok()) << s.error();
  Json local = parse(test::read_file(env.local(repo)));
  std::vector<std::string> keys;
  // parse_ordered keeps member order, so collecting the keys shows statusLine was replaced where
  // it stood and not moved to the end.
  for (auto it = local.begin(); it != local.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"permissions", "statusLine", "env"}));
  EXPECT_EQ(local["statusLine"]["command"], project_statusline_command(repo.string()));
  EXPECT_EQ(local["statusLine"]["padding"], 1);
  EXPECT_EQ(*files::file_mode(env.local(repo)), 0640u);
  // The default exclude file ends in a line feed, so the plain marker is used; the pattern is
  // anchored at the repository root.
  EXPECT_EQ(test::read_file(env.exclude(repo)),
            exclude_before + "# kelto statusline\n/.claude/settings.local.json\n");
  EXPECT_FALSE(env.untracked(repo, ".claude/settings.local.json"));

  Saved state = load_statusline_state();
  ASSERT_EQ(state.projects.count(repo.string()), 1u);
  const ProjectWrap& w = state.projects[repo.string()];
  Json own = parse(kLocal)["statusLine"];
  // Both first members hold the project's own statusLine here; compare the subfolder test, where
  // settings.local.json did not exist, the second member is null and the third is true.
  EXPECT_EQ(w, (ProjectWrap{own, own, false, true}));

  // The list shows it wrapped with the project's own command.
  auto rows = list_statusline_projects(kNow);
  ASSERT_EQ(rows.size(), 1u);
  // The row shows the project's original command, not kelto's, with wrapped true and disconnected
  // false (the field names as statusline_project_json writes them).
  EXPECT_EQ(rows[0], (StatuslineProject{repo.string(), "bash .claude/line.sh", true, false}));

  // Wrapping again writes nothing.
  std::string local_text = test::read_file(env.local(repo));
  std::string state_text = env.state_text();
  ASSERT_TRUE(wrap_project_statusline(repo.string()).ok());
  EXPECT_EQ(test::read_file(env.local(repo)), local_text);
  EXPECT_EQ(env.state_text(), state_text);

  // The unwrap must restore text, mode, exclude file, git's view and an empty project list, each
  // checked below.
  s = unwrap_project_statusline(repo.string());
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(test::read_file(env.local(repo)), kLocal);
  EXPECT_EQ(*files::file_mode(env.local(repo)), 0640u);
  EXPECT_EQ(test::read_file(env.exclude(repo)), exclude_before);
  EXPECT_TRUE(load_statusline_state().projects.empty());
  EXPECT_TRUE(env.untracked(repo, ".claude/settings.local.json"));
}

TEST(ProjectStatusline, SubfolderWithOnlySharedSettingsCreatesAndDeletesTheLocalFile) {
  ProjectEnv env;
  fs::path repo = env.repo("repo");
  fs::path app = repo / "app";
  // A folder inside the repository with only shared settings; its exclude pattern is therefore
  // relative to the repository root.
  test::write_file(env.shared(app), kShared);
  // An exclude file whose last line has no line feed.
  test::write_file(env.exclude(repo), "# mine\n*.log");

  ASSERT_TRUE(wrap_project_statusline(app.string()).ok());
  Json local = parse(test::read_file(env.local(app)));
  Json expected = Json::object();
  expected["statusLine"] = {{"type", "command"}, {"command", project_statusline_command(app.string())}};
  EXPECT_EQ(local, expected);
  // "*.log" had no final line feed, so kelto adds one and says so in its marker; that tells the
  // unwrap to take that line feed away again.
  EXPECT_EQ(test::read_file(env.exclude(repo)),
            "# mine\n*.log\n# kelto statusline (ended the line above)\n/app/.claude/settings.local.json\n");
  EXPECT_FALSE(env.untracked(repo, "app/.claude/settings.local.json"));
  ProjectWrap w = load_statusline_state().projects.at(app.string());
  // The first member comes from the shared settings and the second is null, since there was no
  // local status line.
  EXPECT_EQ(w, (ProjectWrap{parse(kShared)["statusLine"], Json(nullptr), true, true}));

  ASSERT_TRUE(unwrap_project_statusline(app.string()).ok());
  // The local file the wrap created is deleted, while the shared file and the exclude file's
  // missing final line feed come back exactly.
  EXPECT_FALSE(fs::exists(env.local(app)));
  EXPECT_EQ(test::read_file(env.shared(app)), kShared);
  EXPECT_EQ(test::read_file(env.exclude(repo)), "# mine\n*.log");
}

// The exclude file comes back byte for byte: kelto's line feed after a last
// line that had none goes with its lines while nothing follows them, and a
// file kelto made goes; an empty file of the user's stays.
TEST(ProjectStatusline, AnUnwrapGivesTheExcludeFileBackAsItWas) {
  ProjectEnv env;
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::string after_wrap;  // what follows the text before
  };
  const std::string pattern = "/.claude/settings.local.json\n";
  // "no file" gets a marker saying kelto made the file, so the unwrap deletes it. "empty" stays as
  // an empty file. "\r\n" counts as an ended line, so no line feed is added.
  const Case cases[] = {
      {"no final line feed", "# mine\n*.log", "\n# kelto statusline (ended the line above)\n" + pattern},
      {"no file", std::nullopt, "# kelto statusline (made this file)\n" + pattern},
      {"empty", "", "# kelto statusline\n" + pattern},
      {"crlf", "*.o\r\n", "# kelto statusline\n" + pattern},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path repo = env.repo(c.name);
    test::write_file(env.local(repo), kLocal);
    // Removes the exclude file git init wrote, so "no file" starts without one and the other cases
    // write theirs from scratch.
    fs::remove(env.exclude(repo));
    if (c.before) test::write_file(env.exclude(repo), *c.before);
    ASSERT_TRUE(wrap_project_statusline(repo.string()).ok());
    EXPECT_EQ(test::read_file(env.exclude(repo)), c.before.value_or("") + c.after_wrap);
    EXPECT_FALSE(env.untracked(repo, ".claude/settings.local.json"));
    ASSERT_TRUE(unwrap_project_statusline(repo.string()).ok());
    // After the unwrap the exclude file exists exactly when it existed before the wrap.
    EXPECT_EQ(fs::exists(env.exclude(repo)), c.before.has_value());
    if (c.before) {
      EXPECT_EQ(test::read_file(env.exclude(repo)), *c.before);
    }
  }
  // A line of the user's appended after kelto's keeps the line feed it
  // needs.
  fs::path repo = env.repo("appended");
  test::write_file(env.local(repo), kLocal);
  test::write_file(env.exclude(repo), "*.log");
  ASSERT_TRUE(wrap_project_statusline(repo.string()).ok());
  // The file is now "*.log\n# kelto statusline (ended the line
  // above)\n/.claude/settings.local.json\nbuild/\n". Because a line follows kelto's pair, the
  // unwrap keeps the line feed after *.log: "*.log\nbuild/\n".
  std::ofstream(env.exclude(repo), std::ios::app) << "build/\n";
  ASSERT_TRUE(unwrap_project_statusline(repo.string()).ok());
  EXPECT_EQ(test::read_file(env.exclude(repo)), "*.log\nbuild/\n");
}

// Linked worktrees of one repository share its exclude file, and kelto's
// line for one ignores the other's settings too: the lines stay while
// either is wrapped and go with the last unwrap.
TEST(ProjectStatusline, LinkedWorktreesKeepTheSharedLinesUntilNeitherIsWrapped) {
  ProjectEnv env;
  fs::path main = env.repo("main");
  // git worktree add -b needs a commit for the new branch to start from.
  test::commit_file(main, "README", "x\n", "first", 1700000000);
  fs::path linked = env.dir / "linked";
  test::git_in(main, {"worktree", "add", "-q", "-b", "side", linked.string()});
  const fs::path exclude = env.exclude(main);
  const std::string before = test::read_file(exclude);
  for (const fs::path& p : {main, linked}) test::write_file(env.local(p), kLocal);

  ASSERT_TRUE(wrap_project_statusline(main.string()).ok());
  ASSERT_TRUE(wrap_project_statusline(linked.string()).ok());
  // Two wraps add one pair: both worktrees map to the same root pattern, and the second wrap finds
  // the line already present, as add_exclude_lines does when it returns nullopt.
  EXPECT_EQ(test::read_file(exclude), before + "# kelto statusline\n/.claude/settings.local.json\n");

  ASSERT_TRUE(unwrap_project_statusline(main.string()).ok());
  // After main's unwrap the shared lines stay, so the linked worktree's file is still ignored.
  EXPECT_FALSE(env.untracked(linked, ".claude/settings.local.json"));
  ASSERT_TRUE(unwrap_project_statusline(linked.string()).ok());
  EXPECT_EQ(test::read_file(exclude), before);
  EXPECT_TRUE(env.untracked(main, ".claude/settings.local.json"));
  EXPECT_TRUE(env.untracked(linked, ".claude/settings.local.json"));
}

// git failing under an unwrap (killed, or a damaged repository) leaves
// kelto's lines in the exclude file: the answer says so, and the next
// unwrap takes them out.
TEST(ProjectStatusline, AnUnwrapWhoseGitFailsSaysSoAndTheNextOneFinishes) {
  ProjectEnv env;
  fs::path repo = env.repo("repo");
  test::write_file(env.local(repo), kLocal);
  const std::string before = test::read_file(env.exclude(repo));
  ASSERT_TRUE(wrap_project_statusline(repo.string()).ok());

  const fs::path bin = env.dir / "bin";
  test::write_file(bin / "git", "#!/bin/sh\nexit 128\n");
  ::chmod((bin / "git").c_str(), 0755);
  const std::string path = std::getenv("PATH");
  test::set_env("PATH", bin.string() + ":" + path);
  auto s = unwrap_project_statusline(repo.string());
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find("info/exclude"), std::string::npos) << s.error();
  // The settings file is already restored while the exclude file still holds kelto's lines; the
  // error names info/exclude so the user knows what is left.
  EXPECT_EQ(test::read_file(env.local(repo)), kLocal);
  EXPECT_NE(test::read_file(env.exclude(repo)), before);

  test::set_env("PATH", path);
  // With the real git back, a second unwrap removes the lines that were left.
  s = unwrap_project_statusline(repo.string());
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(test::read_file(env.exclude(repo)), before);
}

TEST(ProjectStatusline, AlreadyIgnoredOrOutsideGitLeavesExcludeAlone) {
  ProjectEnv env;
  fs::path repo = env.repo("repo");
  // .gitignore already covers the file, so no exclude lines are needed.
  test::write_file(repo / ".gitignore", ".claude/settings.local.json\n");
  test::write_file(env.shared(repo), kShared);
  std::string exclude_before = test::read_file(env.exclude(repo));
  fs::path plain = env.dir / "plain";
  test::write_file(env.shared(plain), kShared);
  // A pattern line of the user's own, with no marker before it.
  fs::path own = env.repo("own");
  test::write_file(env.local(own), kLocal);
  // The user's own pattern line without kelto's marker: the wrap adds nothing, and the unwrap
  // leaves it because kelto only removes a pattern right after its marker.
  test::write_file(env.exclude(own), "/.claude/settings.local.json\n");

  for (const fs::path& p : {repo, plain, own}) {
    auto s = wrap_project_statusline(p.string());
    ASSERT_TRUE(s.ok()) << p << ": " << s.error();
    EXPECT_FALSE(load_statusline_state().projects.at(p.string()).excluded) << p;
  }
  EXPECT_EQ(test::read_file(env.exclude(repo)), exclude_before);
  EXPECT_EQ(test::read_file(env.exclude(own)), "/.claude/settings.local.json\n");
  EXPECT_FALSE(fs::exists(plain / ".git"));
  for (const fs::path& p : {repo, plain, own}) ASSERT_TRUE(unwrap_project_statusline(p.string()).ok());
  EXPECT_EQ(test::read_file(env.exclude(repo)), exclude_before);
  EXPECT_EQ(test::read_file(env.exclude(own)), "/.claude/settings.local.json\n");
  // repo had only shared settings, so its created local file goes; own had a local file and gets
  // kLocal back.
  EXPECT_FALSE(fs::exists(env.local(repo)));
  EXPECT_EQ(test::read_file(env.local(own)), kLocal);
}

TEST(ProjectStatusline, UnwrappingOneProjectKeepsTheOtherProjectsLines) {
  ProjectEnv env;
  fs::path repo = env.repo("repo");
  fs::path a = repo / "a", b = repo / "b";
  test::write_file(env.shared(a), kShared);
  test::write_file(env.shared(b), kShared);
  // The user's lines end in "\r\n" while kelto's use "\n"; each unwrap must leave the CRLF text
  // exactly as it was.
  test::write_file(env.exclude(repo), "# mine\r\n*.tmp\r\n");

  ASSERT_TRUE(wrap_project_statusline(a.string()).ok());
  ASSERT_TRUE(wrap_project_statusline(b.string()).ok());
  // Each project gets its own marker and pattern pair, in the order the projects were wrapped.
  std::string both = "# mine\r\n*.tmp\r\n# kelto statusline\n/a/.claude/settings.local.json\n"
                     "# kelto statusline\n/b/.claude/settings.local.json\n";
  EXPECT_EQ(test::read_file(env.exclude(repo)), both);

  ASSERT_TRUE(unwrap_project_statusline(a.string()).ok());
  EXPECT_EQ(test::read_file(env.exclude(repo)),
            "# mine\r\n*.tmp\r\n# kelto statusline\n/b/.claude/settings.local.json\n");
  EXPECT_TRUE(env.untracked(repo, "a/.claude/settings.json"));
  EXPECT_FALSE(env.untracked(repo, "b/.claude/settings.local.json"));
  EXPECT_EQ(load_statusline_state().projects.size(), 1u);

  ASSERT_TRUE(unwrap_project_statusline(b.string()).ok());
  EXPECT_EQ(test::read_file(env.exclude(repo)), "# mine\r\n*.tmp\r\n");

  // Disconnected (the user wrote their own line over ours), then wrapped
  // anew: the lines of the first wrap still go with the unwrap.
  ASSERT_TRUE(wrap_project_statusline(a.string()).ok());
  test::write_file(env.local(a), kLocal);
  ASSERT_TRUE(wrap_project_statusline(a.string()).ok());
  // The second wrap still keeps the first wrap's exclude lines recorded as kelto's, so the unwrap
  // below removes them, while the user's own settings text stays.
  EXPECT_TRUE(load_statusline_state().projects.at(a.string()).excluded);
  ASSERT_TRUE(unwrap_project_statusline(a.string()).ok());
  EXPECT_EQ(test::read_file(env.local(a)), kLocal);
  EXPECT_EQ(test::read_file(env.exclude(repo)), "# mine\r\n*.tmp\r\n");
}

TEST(ProjectStatusline, GlobCharactersInTheFolderAreEscapedForGit) {
  ProjectEnv env;
  fs::path repo = env.repo("repo");
  fs::path odd = repo / "x[1]*";
  fs::path near = repo / "x1z";  // what "x[1]*" would match as a glob
  test::write_file(env.shared(odd), kShared);
  test::write_file(env.local(near), "{}\n");
  ASSERT_TRUE(wrap_project_statusline(odd.string()).ok());
  // "[" and "*" are escaped with a backslash so git matches the folder name literally; "]" needs
  // no escape once "[" is escaped.
  EXPECT_NE(test::read_file(env.exclude(repo)).find("/x\\[1]\\*/.claude/settings.local.json\n"), std::string::npos);
  EXPECT_FALSE(env.untracked(repo, "x[1]*/.claude/settings.local.json"));
  // x1z would match the unescaped glob x[1]*; it staying untracked shows the escaping took effect.
  EXPECT_TRUE(env.untracked(repo, "x1z/.claude/settings.local.json"));
}

TEST(ProjectStatusline, RefusedInputsChangeNothing) {
  ProjectEnv env;
  fs::path repo = env.repo("repo");
  std::string exclude_before = test::read_file(env.exclude(repo));
  fs::path bad = repo / "bad", none = repo / "none", list = repo / "list", sub = repo / "sub";
  // bad is cut off after a comma. none has an array command and a string statusLine, so there is
  // no usable command. list's outermost value is an array. sub is valid and only takes part in the
  // path-shape cases.
  test::write_file(env.local(bad), "{\"statusLine\": {\"command\": \"x\"},");
  test::write_file(env.local(none), "{\"statusLine\": {\"command\": [\"x\"]}}\n");
  test::write_file(env.shared(none), "{\"statusLine\": \"echo\"}\n");
  test::write_file(env.local(list), "[1, 2]\n");
  test::write_file(env.shared(sub), kShared);
  test::write_file(repo / "file", "x");

  struct Case {
    std::string folder;
    std::string message;
  };
  // Messages are matched exactly. The parser detail points at column 33 because the bad text is 32
  // bytes and ends mid-object. An empty message checks only the phrase, for "..", ".", a line
  // feed, DEL, U+0085 as the two bytes C2 85, and a lone 0xFF byte, which begins no UTF-8
  // sequence.
  std::vector<Case> cases{
      {bad.string(), env.local(bad).string() + ": 올바른 JSON이 아니어서 손대지 않았습니다. 파일의 문법을 고친 뒤 다시 해 주세요. 자세히: "
                                     "syntax error while parsing object key - unexpected end of input; expected string literal at line 1 column 33"},
      {none.string(), none.string() + " has no status line of its own"},
      {list.string(), env.local(list).string() + ": 맨 바깥이 JSON 객체가 아니어서 손대지 않았습니다. 내용 전체를 { }로 감싼 객체로 고친 뒤 다시 해 주세요."},
      {"", "\"\" is not an absolute folder path without \".\" or \"..\" parts or control characters"},
      {"repo/sub", "\"repo/sub\" is not an absolute folder path without \".\" or \"..\" parts or control characters"},
      {repo.string() + "/../repo/sub", ""},
      {repo.string() + "/./sub", ""},
      {sub.string() + "\n", ""},
      {sub.string() + "\x7f", ""},
      {sub.string() + "\xc2\x85", ""},  // U+0085, a control character
      {sub.string() + "\xff", ""},
      {(repo / "missing").string(), "\"" + (repo / "missing").string() + "\" is not an existing folder"},
      {(repo / "file").string(), "\"" + (repo / "file").string() + "\" is not an existing folder"},
  };
  for (const auto& c : cases) {
    auto s = wrap_project_statusline(c.folder);
    ASSERT_FALSE(s.ok()) << c.folder;
    if (!c.message.empty())
      EXPECT_EQ(s.error(), c.message);
    else
      EXPECT_NE(s.error().find("is not an absolute folder path"), std::string::npos) << s.error();
  }
  EXPECT_FALSE(fs::exists(env.data / "statusline.json"));
  EXPECT_EQ(test::read_file(env.local(bad)), "{\"statusLine\": {\"command\": \"x\"},");
  EXPECT_FALSE(fs::exists(env.local(sub)));
  EXPECT_EQ(test::read_file(env.exclude(repo)), exclude_before);
  // The unwrap refuses a path with ".." parts too.
  EXPECT_FALSE(unwrap_project_statusline(repo.string() + "/../x").ok());

  // Unwrapping a folder that was never wrapped is no error and writes nothing.
  ASSERT_TRUE(unwrap_project_statusline(sub.string()).ok());
  EXPECT_FALSE(fs::exists(env.data / "statusline.json"));
}

TEST(ProjectStatusline, AFailedStateSaveLeavesNoExcludeLines) {
  ProjectEnv env;
  fs::path repo = env.repo("repo");
  test::write_file(env.local(repo), kLocal);
  std::string exclude_before = test::read_file(env.exclude(repo));
  // A regular file where the data folder should be, so the state cannot be saved.
  test::write_file(env.data, "a file where the data folder belongs");
  auto s = wrap_project_statusline(repo.string());
  EXPECT_FALSE(s.ok());
  // The wrap fails without leaving an exclude line or a changed settings file behind.
  EXPECT_EQ(test::read_file(env.exclude(repo)), exclude_before);
  EXPECT_EQ(test::read_file(env.local(repo)), kLocal);
}

TEST(ProjectStatusline, ListAndSwitchEveryListedProject) {
  ProjectEnv env;
  // wrapped and mine are wrapped below, and mine is then disconnected. shared is listed only
  // through its events. plain has no settings. codex has only Codex events. gone's only event is
  // too old.
  fs::path wrapped = env.dir / "wrapped", shared = env.dir / "shared", mine = env.dir / "mine",
           plain = env.dir / "plain", codex = env.dir / "codex", gone = env.dir / "gone";
  test::write_file(env.local(wrapped), kLocal);
  test::write_file(env.shared(shared), kShared);
  test::write_file(env.local(mine), kLocal);
  fs::create_directories(plain);
  test::write_file(env.shared(codex), kShared);
  ASSERT_TRUE(wrap_project_statusline(wrapped.string()).ok());
  ASSERT_TRUE(wrap_project_statusline(mine.string()).ok());
  // The user put their own command back: disconnected.
  test::write_file(env.local(mine), kLocal);

  std::string events;
  auto event = [&](const std::string& agent, const std::string& cwd, uint64_t t) {
    // Appends one event line; cwd goes through dump_compact so quotes and backslashes in the path
    // stay valid JSON.
    events += R"({"v":1,"t":)" + std::to_string(t) + R"(,"agent":")" + agent + R"(","event":"Stop","cwd":)" +
              json::dump_compact(Json(cwd)) + "}\n";
  };
  event("claude", shared.string(), kNow - 1000);
  event("claude", plain.string(), kNow - 900);
  event("claude", wrapped.string(), kNow - 800);
  event("claude", shared.string(), kNow - 700);
  // A relative cwd names no project, though its last part matches shared.
  event("claude", "relative/" + shared.filename().string(), kNow - 600);
  event("codex", codex.string(), kNow - 500);
  test::write_file(env.data / "events" / (ms_to_date(kNow) + ".jsonl"), events);
  // Too old: 31 days back.
  event("claude", gone.string(), kNow - 31 * 86400000ull);
  test::write_file(env.data / "events" / (ms_to_date(kNow - 31 * 86400000ull) + ".jsonl"), events);
  test::write_file(env.shared(gone), kShared);

  std::vector<StatuslineProject> expected{
      {shared.string(), "echo shared-line", false, false},
      {wrapped.string(), "bash .claude/line.sh", true, false},
      {mine.string(), "bash .claude/line.sh", false, true},
  };
  EXPECT_EQ(list_statusline_projects(kNow), expected);
  EXPECT_EQ(json::dump_compact(statusline_project_json(expected[2])),
            R"({"root":")" + mine.string() + R"(","command":"bash .claude/line.sh","wrapped":false,"disconnected":true})");

  // On with no folders wraps the two that are not wrapped.
  ASSERT_TRUE(set_project_statuslines({}, true, kNow).ok());
  for (auto& row : expected) row = {row.root, row.command, true, false};
  EXPECT_EQ(list_statusline_projects(kNow), expected);

  // Off with no folders unwraps exactly the wrapped rows.
  ASSERT_TRUE(set_project_statuslines({}, false, kNow).ok());
  // shared's created local file is deleted, and wrapped and mine get kLocal back.
  EXPECT_TRUE(load_statusline_state().projects.empty());
  EXPECT_EQ(test::read_file(env.local(wrapped)), kLocal);
  EXPECT_EQ(test::read_file(env.local(mine)), kLocal);
  EXPECT_FALSE(fs::exists(env.local(shared)));
}

// The event folders are remembered per day file between calls: every way
// a file can change between two listings shows in the second.
TEST(ProjectStatusline, ListFollowsEveryChangeOfTheEventFiles) {
  ProjectEnv env;
  std::vector<fs::path> p;
  for (const char* name : {"p0", "p1", "p2", "p3"}) {
    p.push_back(env.dir / name);
    test::write_file(env.shared(p.back()), kShared);
  }
  // Every line carries the time kNow - 1000, whichever day file it is written into.
  auto line = [](const fs::path& cwd) {
    return R"({"v":1,"t":)" + std::to_string(kNow - 1000) + R"(,"agent":"claude","event":"Stop","cwd":)" +
           json::dump_compact(Json(cwd.string())) + "}\n";
  };
  auto roots = [] {
    std::vector<std::string> out;
    for (const auto& row : list_statusline_projects(kNow)) out.push_back(row.root);
    return out;
  };
  fs::path today = env.data / "events" / (ms_to_date(kNow) + ".jsonl");
  fs::path yesterday = env.data / "events" / (ms_to_date(kNow - 86400000) + ".jsonl");
  test::write_file(yesterday, line(p[0]));
  test::write_file(today, line(p[1]));
  EXPECT_EQ(roots(), (std::vector<std::string>{p[0].string(), p[1].string()}));
  // The second listing, with nothing changed, must give the same answer from the remembered
  // per-day result.
  EXPECT_EQ(roots(), (std::vector<std::string>{p[0].string(), p[1].string()}));

  // Appended, first as an unfinished line, then finished.
  std::string unfinished = line(p[2]);
  unfinished.pop_back();
  // The last line lacks its final line feed yet is a whole event, and it counts.
  test::write_file(today, line(p[1]) + unfinished);
  EXPECT_EQ(roots(), (std::vector<std::string>{p[0].string(), p[1].string(), p[2].string()}));
  {
    std::ofstream f(today, std::ios::app | std::ios::binary);
    f << "\n" << line(p[3]);
  }
  EXPECT_EQ(roots(), (std::vector<std::string>{p[0].string(), p[1].string(), p[2].string(), p[3].string()}));

  // Replaced by another file, and cut short in place.
  fs::path other = env.dir / "other.jsonl";
  test::write_file(other, line(p[3]));
  // line(p[3]) is exactly as long as line(p[0]), so the replaced yesterday file has the old size;
  // the listing must still see that it changed.
  fs::rename(other, yesterday);
  EXPECT_EQ(roots(), (std::vector<std::string>{p[1].string(), p[2].string(), p[3].string()}));
  // Truncating today's file drops p1 and p2; p3 remains through the replaced yesterday file.
  fs::resize_file(today, 0);
  EXPECT_EQ(roots(), (std::vector<std::string>{p[3].string()}));
  fs::remove(yesterday);
  EXPECT_TRUE(roots().empty());
}

// A day file is read in 1 MiB pieces: a line cut by a piece's end counts.
TEST(ProjectStatusline, LinesAcrossReadPiecesCount) {
  ProjectEnv env;
  fs::path a = env.dir / "a", b = env.dir / "b";
  test::write_file(env.shared(a), kShared);
  test::write_file(env.shared(b), kShared);
  auto line = [](const std::string& agent, const fs::path& cwd) {
    return R"({"v":1,"t":)" + std::to_string(kNow - 1000) + R"(,"agent":")" + agent + R"(","event":"Stop","cwd":)" +
           json::dump_compact(Json(cwd.string())) + "}\n";
  };
  // The first Claude line starts 10, 40 or 70 bytes before 1 MiB. Each line is longer than 70
  // bytes, so the piece boundary always falls inside it.
  for (size_t cut : {size_t(10), size_t(40), size_t(70)}) {
    std::string text;
    std::string filler = line("codex", a);
    while (text.size() + filler.size() < (1u << 20) - cut) text += filler;
    // Blank lines pad the text to exactly (1 << 20) - cut bytes before the Claude lines; the
    // filler lines are Codex events and name nothing.
    text += std::string((1u << 20) - cut - text.size(), '\n');
    text += line("claude", a) + line("claude", b);
    test::write_file(env.data / "events" / (ms_to_date(kNow) + ".jsonl"), text);
    std::vector<std::string> roots;
    for (const auto& row : list_statusline_projects(kNow)) roots.push_back(row.root);
    EXPECT_EQ(roots, (std::vector<std::string>{a.string(), b.string()})) << cut;
    fs::remove(env.data / "events" / (ms_to_date(kNow) + ".jsonl"));
    // With the day file removed the list is empty again, so the next cut starts clean.
    EXPECT_TRUE(list_statusline_projects(kNow).empty());
  }
}

// Lines of folders already seen are passed over without the full parse;
// whatever a line looks like, only whole Claude Code events count.
TEST(ProjectStatusline, OnlyWholeClaudeEventsNameProjects) {
  ProjectEnv env;
  auto dir = [&](const std::string& name) {
    fs::path p = env.dir / name;
    test::write_file(env.shared(p), kShared);
    return p.string();
  };
  std::string seen = dir("seen"), escaped = dir("escaped"), spaced = dir("spaced"), nested = dir("nested"),
              twice = dir("twice"), codex = dir("codex"), typed = dir("typed"), cut = dir("cut");
  std::string t = std::to_string(kNow - 1000);
  std::string head = R"({"v":1,"t":)" + t + R"(,"agent":"claude","event":"Stop")";
  std::string lines =
      head + R"(,"cwd":")" + seen + "\"}\n" +
      // The same folder again, then escaped: the parse decides.
      head + R"(,"cwd":")" + seen + "\"}\n" +
      head + R"(,"cwd":")" + escaped.substr(0, escaped.size() - 1) + "\\u0064\"}\n" +
      R"({"v":1, "t":)" + t + R"(, "agent" : "claude", "event":"Stop", "cwd" : ")" + spaced + "\"}\n" +
      // Only a nested member named cwd: no folder.
      head + R"(,"term":{"cwd":")" + nested + "\"}}\n" +
      // A key given twice is no event.
      head + R"(,"cwd":")" + twice + R"(","cwd":")" + twice + "\"}\n" +
      R"({"v":1,"t":)" + t + R"(,"agent":"codex","event":"Stop","cwd":")" + codex + "\"}\n" +
      head + R"(,"cwd":")" + typed + R"(","ppid":"x"})" + "\n" +
      head + R"(,"cwd":")" + cut + "\"\n" +
      // A folder seen before in a line that is no event adds nothing either.
      head + R"(,"cwd":")" + seen + R"(","cwd":")" + seen + "\"}\n";
  test::write_file(env.data / "events" / (ms_to_date(kNow) + ".jsonl"), lines);
  std::vector<std::string> roots;
  for (const auto& row : list_statusline_projects(kNow)) roots.push_back(row.root);
  // Of all the lines, only escaped, seen and spaced name projects; the rest are a nested cwd, a
  // duplicate key, a Codex event, a string ppid and a line without its closing brace.
  std::vector<std::string> expected{escaped, seen, spaced};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(roots, expected);
}

TEST(ProjectStatusline, ExcludeLineEdits) {
  std::string p = "/app/.claude/settings.local.json";
  // Empty text gets the plain marker; text without a final line feed gets one, plus the marker
  // that says so.
  EXPECT_EQ(add_exclude_lines("", p), "# kelto statusline\n" + p + "\n");
  EXPECT_EQ(add_exclude_lines("*.o", p), "*.o\n# kelto statusline (ended the line above)\n" + p + "\n");
  // nullopt means nothing to add: the pattern already stands as a line, here with surrounding
  // spaces and a "\r\n" ending.
  EXPECT_EQ(add_exclude_lines("x\n  " + p + " \r\n", p), std::nullopt);

  struct Case {
    std::string text;
    std::optional<std::string> out;
  };
  // Only a marker directly followed by this project's pattern is removed, whatever its spaces or
  // CRLF. Another project's pair, a gap between marker and pattern, or a lone marker gives
  // nullopt.
  std::vector<Case> cases{
      {"a\n# kelto statusline\n" + p + "\nb", "a\nb"},
      {"# kelto statusline\r\n " + p + "\r\n", ""},
      // Another project's pair, and the marker without our pattern after it.
      {"# kelto statusline\n/b/.claude/settings.local.json\n", std::nullopt},
      {"# kelto statusline\nx\n" + p + "\n", std::nullopt},
      {"# kelto statusline", std::nullopt},
      {"# kelto statusline\n/b/.claude/settings.local.json\n# kelto statusline\n" + p,
       "# kelto statusline\n/b/.claude/settings.local.json\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(remove_exclude_lines(c.text, p), c.out) << c.text;

  // The pattern is the folder relative to the root, with a trailing slash dropped. The root
  // itself, a folder outside it, and /rx/app, which only shares the text prefix /r, all get the
  // root's pattern.
  EXPECT_EQ(exclude_pattern("/r/app/", "/r"), p);
  EXPECT_EQ(exclude_pattern("/r", "/r"), "/.claude/settings.local.json");
  EXPECT_EQ(exclude_pattern("/elsewhere/app", "/r"), "/.claude/settings.local.json");
  EXPECT_EQ(exclude_pattern("/rx/app", "/r"), "/.claude/settings.local.json");
}

// Claude Code saves settings.local.json in place when the user allows a
// permission for the project: a writer that does so every 3 ms, each time
// after it found its own last save still there, while the project's status
// line is switched on and off. No switch replaces one of its saves with a
// file made from an older read, and none fails on a file caught mid-save.
TEST(ProjectStatusline, SwitchesNeverReplaceAPermissionSavedMeanwhile) {
  ProjectEnv env;
  fs::path repo = env.repo("busy");
  test::write_file(ProjectEnv::shared(repo), kShared);
  const fs::path local = ProjectEnv::local(repo);
  test::write_file(local, "{\"n\": 0}\n");
  // Saves the writer makes; the final check expects n to equal this.
  constexpr int kSaves = 300;
  // The child is the writer. For save i it waits up to 5000 looks, 1 ms apart, for a file whose n
  // is i - 1, its own last save. If a switch put back an older read, n would go back and the
  // writer exits with 5.
  pid_t writer = ::fork();
  if (writer == 0) {
    for (int i = 1; i <= kSaves; ++i) {
      std::string text;
      for (int look = 0; look < 5000; ++look) {
        if (look > 0) test::sleep_ms(1);
        text = test::read_file(local);
        auto v = json::parse_ordered(text);
        if (v.ok() && v->is_object() && v->contains("n") && (*v)["n"] == i - 1) break;
        text.clear();
      }
      if (text.empty()) ::_exit(5);
      Json v = *json::parse_ordered(text);
      v["n"] = i;
      const std::string out = json::dump_pretty(v) + "\n";
      // Saves in place with O_TRUNC, so a switch can find the file empty or half written between
      // the truncate and the write.
      int fd = ::open(local.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      // Exit 2 when the writer cannot open or write the file, kept apart from 5.
      if (fd < 0 || ::write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) ::_exit(2);
      ::close(fd);
      test::sleep_ms(3);
    }
    ::_exit(0);
  }
  int switches = 0;
  std::vector<std::string> errors;
  // Switches on and off until the writer is seen to exit; WNOHANG keeps each check from blocking.
  for (bool on = true;; on = !on) {
    int status = 0;
    if (::waitpid(writer, &status, WNOHANG) == writer) {
      EXPECT_TRUE(WIFEXITED(status)) << "the writer was ended by a signal";
      EXPECT_EQ(WEXITSTATUS(status), 0) << "5: a save was replaced by a switch made from an older read";
      break;
    }
    auto s = on ? wrap_project_statusline(repo.string()) : unwrap_project_statusline(repo.string());
    ++switches;
    // Left undone because the writer saved under every try (a loaded
    // machine), in words of the moment the answer came: a fair answer.
    const bool kept_changing =
        !s && (s.error() == config_kept_changing_message(local) ||
               s.error() == files::kept_changing_text(files::UserFileWriter::project_statusline, local, true));
    // Only answers other than the two kept-changing texts count as errors.
    if (!s && !kept_changing) errors.push_back(s.error());
  }
  EXPECT_TRUE(errors.empty()) << errors.size() << " failed, the first: " << errors.front();
  // The writer's last save, n = 300, is what remains at the end.
  EXPECT_EQ(parse(test::read_file(local))["n"], kSaves);
  // Records how many switches ran as a property in gtest's test report.
  RecordProperty("switches", switches);
}
