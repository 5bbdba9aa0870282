// statusline.json: what it reads as, what it is written as, and how.
#include <gtest/gtest.h>

#include "shared/json.h"
#include "shared/statusline_state.h"
#include "agents/statusline.h"
#include "support.h"

using namespace kelto;
namespace fs = std::filesystem;

namespace {

// Parses with key order kept, so the serialized comparisons see members in the order written; a
// parse failure fails the test with the text and yields a null value so the test can go on.
json::Json parse(const std::string& text) {
  auto v = json::parse_ordered(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Json();
}

// Points KELTO_HOME at a scratch "data" folder and returns it; every test that calls it then loads
// and saves statusline.json there, on its own copy.
fs::path use_scratch_data() {
  fs::path data = test::scratch_dir() / "data";
  test::set_env("KELTO_HOME", data.string());
  return data;
}

}  // namespace

// Each case overwrites the same file and loads it; a case with no wanted value must load as a
// default Saved, so bad types, a repeated key, cut-off text or an empty file give the defaults,
// never a partly read state. "everything" lists /w/q before /w/p and still equals full, so project
// order in the file does not matter.
TEST(StatuslineState, Reading) {
  Saved only_enabled;
  only_enabled.enabled = true;
  Saved full;
  full.enabled = true;
  full.original = parse(R"({"type":"command","command":"my-line"})");
  full.show_line = false;
  // ProjectWrap is filled positionally as original, local_before, created_file, excluded, matching
  // the keys in the text; a missing local_before or excluded reads as null or false, while a
  // project without original is rejected.
  full.projects["/w/p"] = ProjectWrap{parse(R"({"command":"p"})"), nullptr, true, false};
  full.projects["/w/q"] = ProjectWrap{nullptr, parse(R"({"x":1})"), false, true};
  struct Case {
    const char* name;
    std::string text;
    std::optional<Saved> want;  // nothing: the default state
  } cases[] = {
      {"only enabled", R"({"enabled":true})", only_enabled},
      {"unknown key", R"({"enabled":true,"future":[1]})", only_enabled},
      {"everything",
       R"({"enabled":true,"original":{"type":"command","command":"my-line"},"show_line":false,"projects":{)"
       R"("/w/q":{"original":null,"local_before":{"x":1},"excluded":true},)"
       R"("/w/p":{"original":{"command":"p"},"created_file":true}}})",
       full},
      {"no enabled", R"({"show_line":false})", std::nullopt},
      {"enabled not a bool", R"({"enabled":1})", std::nullopt},
      {"show_line not a bool", R"({"enabled":true,"show_line":"no"})", std::nullopt},
      {"project without original", R"({"enabled":true,"projects":{"/p":{"created_file":true}}})", std::nullopt},
      {"projects not an object", R"({"enabled":true,"projects":[]})", std::nullopt},
      {"repeated key", R"({"enabled":true,"enabled":false})", std::nullopt},
      {"half written", R"({"enabled":true,"orig)", std::nullopt},
      {"empty", "", std::nullopt},
  };
  fs::path data = use_scratch_data();
  for (const auto& c : cases) {
    test::write_file(data / "statusline.json", c.text);
    EXPECT_EQ(load_statusline_state(), c.want.value_or(Saved{})) << c.name;
  }
  // With no file at all, the load gives the defaults: disabled, null original, show_line true, no
  // projects.
  fs::remove(data / "statusline.json");
  Saved def = load_statusline_state();
  EXPECT_FALSE(def.enabled);
  EXPECT_TRUE(def.original.is_null());
  EXPECT_TRUE(def.show_line);
  EXPECT_TRUE(def.projects.empty());
}

// The expected text uses two-space indents, top-level members in the order enabled, original,
// show_line, projects, and each project's in the order original, local_before, created_file,
// excluded; the original keeps its parsed key order, and "/a" is written before "/b" although "/b"
// was set first.
TEST(StatuslineState, SaveWritesThePrettyFormInKeyOrder) {
  fs::path data = use_scratch_data();  // not created yet: the save makes it
  Saved s;
  s.enabled = true;
  s.original = parse(R"({"type":"command","command":"x","padding":0})");
  s.projects["/b"] = ProjectWrap{nullptr, nullptr, false, false};
  s.projects["/a"] = ProjectWrap{parse(R"({"command":"p"})"), parse("{}"), true, true};
  ASSERT_TRUE(save_statusline_state(s).ok());
  EXPECT_EQ(test::read_file(data / "statusline.json"),
            "{\n"
            "  \"enabled\": true,\n"
            "  \"original\": {\n"
            "    \"type\": \"command\",\n"
            "    \"command\": \"x\",\n"
            "    \"padding\": 0\n"
            "  },\n"
            "  \"show_line\": true,\n"
            "  \"projects\": {\n"
            "    \"/a\": {\n"
            "      \"original\": {\n"
            "        \"command\": \"p\"\n"
            "      },\n"
            "      \"local_before\": {},\n"
            "      \"created_file\": true,\n"
            "      \"excluded\": true\n"
            "    },\n"
            "    \"/b\": {\n"
            "      \"original\": null,\n"
            "      \"local_before\": null,\n"
            "      \"created_file\": false,\n"
            "      \"excluded\": false\n"
            "    }\n"
            "  }\n"
            "}");
  // Loading what was just written gives back an equal Saved, so save and load round-trip.
  EXPECT_EQ(load_statusline_state(), s);
  // A default Saved writes an empty projects object as "{}" and the text ends without a newline.
  EXPECT_EQ(serialize_statusline_state(Saved{}),
            "{\n  \"enabled\": false,\n  \"original\": null,\n  \"show_line\": true,\n  \"projects\": {}\n}");
}

TEST(StatuslineState, SaveReplacesTheFileAndNeverLeavesHalfOfIt) {
  fs::path data = use_scratch_data();
  Saved s;
  s.enabled = true;
  s.original = parse(R"({"command":"mine"})");
  ASSERT_TRUE(save_statusline_state(s).ok());
  fs::path path = data / "statusline.json";
  // A reader holding the old file keeps reading the old bytes: the new
  // content arrives by a rename, not by rewriting the file in place.
  std::ifstream before(path, std::ios::binary);
  // Only show_line changes, so the old bytes can be told from the new by the text "\"show_line\":
  // true".
  s.show_line = false;
  ASSERT_TRUE(save_statusline_state(s).ok());
  // Reads through the stream opened before the second save.
  std::string old_text((std::istreambuf_iterator<char>(before)), std::istreambuf_iterator<char>());
  EXPECT_NE(old_text.find("\"show_line\": true"), std::string::npos);
  EXPECT_EQ(load_statusline_state(), s);
  EXPECT_EQ(test::names_in(data), std::vector<std::string>{"statusline.json"});  // no temporary file left

  // A failed save answers the error and leaves no temporary file.
  fs::remove(path);
  // A non-empty folder where statusline.json goes makes the save fail.
  fs::create_directories(path / "x");
  auto r = save_statusline_state(s);
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
  // Only the folder's name is left, so any temporary file the failed save made is gone.
  EXPECT_EQ(test::names_in(data), std::vector<std::string>{"statusline.json"});
}

TEST(StatuslineState, OwnStatuslineAndKeyRemoval) {
  struct Case {
    std::string value;
    bool own;
  } cases[] = {
      {R"({"type":"command","command":"[ -x '/h/k' ] && '/h/k' statusline || true # kelto statusline"})", true},
      {R"({"command":"x # kelto statusline --project"})", true},
      {R"({"command":"# kelto"})", false},
      {R"({"command":["# kelto statusline"]})", false},
      {R"({"type":"command"})", false},
      {R"("# kelto statusline")", false},
      {"null", false},
  };
  // As the cases show, only an object whose "command" is a string holding the "# kelto statusline"
  // marker counts; a bare "# kelto", a command array, no command, a top-level string or null do
  // not.
  for (const auto& c : cases) EXPECT_EQ(is_own_statusline(parse(c.value)), c.own) << c.value;

  json::Json settings = parse(R"({"a":1,"statusLine":{"command":"x"},"b":2})");
  // The key is taken out of settings in place and its value returned; the other members keep their
  // order, and a second call or a non-object returns nothing.
  auto removed = remove_statusline_key(settings);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(json::dump_compact(*removed), R"({"command":"x"})");
  EXPECT_EQ(json::dump_compact(settings), R"({"a":1,"b":2})");
  EXPECT_FALSE(remove_statusline_key(settings).has_value());
  json::Json not_object = parse("[1]");
  EXPECT_FALSE(remove_statusline_key(not_object).has_value());
}

TEST(StatuslineCommands, QuotedAndMarked) {
  // Each ' in the path is written as '\'' inside single quotes; the command runs the program only
  // if it is executable, ends in "|| true" and carries the marker comment that is_own_statusline
  // looks for.
  EXPECT_EQ(user_statusline_command("/h/it's/kelto-hook"),
            "[ -x '/h/it'\\''s/kelto-hook' ] && '/h/it'\\''s/kelto-hook' statusline || true # kelto statusline");
  // The project path follows --project, quoted the same way.
  EXPECT_EQ(project_statusline_command("/w/my 'p'", "/h/k"),
            "[ -x '/h/k' ] && '/h/k' statusline --project '/w/my '\\''p'\\''' || true # kelto statusline");
  json::Json value = json::Json::object();
  value["type"] = "command";
  value["command"] = project_statusline_command("/w/p", "/h/k");
  EXPECT_TRUE(is_own_statusline(value));
}

TEST(StatuslineCommands, RunThroughTheShell) {
  // The installed copy lives in a data folder whose path holds a space and a
  // quote; the commands find it, run it with the right project, and do
  // nothing at all once it is gone.
  fs::path data = test::scratch_dir() / "it's data";
  test::set_env("KELTO_HOME", data.string());
  // Installs the built hook binary at the path the commands point to.
  fs::create_directories(hook_program_path().parent_path());
  fs::copy_file(KELTO_HOOK_BIN, hook_program_path());
  Saved s;
  s.enabled = true;
  // The project command for this path is expected to print what its saved original command prints.
  s.projects["/w/my 'p'"] = ProjectWrap{parse(R"({"command":"printf 'project line'"})"), nullptr, false, false};
  ASSERT_TRUE(save_statusline_state(s).ok());
  // The used percentage 42.6 is shown rounded as 43%.
  std::string input = R"({"session_id":"s1","model":{"id":"claude-opus-4-7"},"context_window":{"used_percentage":42.6}})";
  auto sh = [&](const std::string& command) { return test::run_shell(command, input); };
  auto user = sh(user_statusline_command());
  EXPECT_EQ(user.exit_code, 0);
  EXPECT_EQ(user.out, "opus 4.7 · 창 43%");
  auto project = sh(project_statusline_command("/w/my 'p'"));
  EXPECT_EQ(project.exit_code, 0);
  EXPECT_EQ(project.out, "project line");
  // With the program gone, the [ -x ] test fails and "|| true" turns that into exit 0 with nothing
  // on either stream.
  fs::remove(hook_program_path());
  auto gone = sh(user_statusline_command());
  EXPECT_EQ(gone.exit_code, 0);
  EXPECT_EQ(gone.out, "");
  EXPECT_EQ(gone.err, "");
}

TEST(StatuslineState, ALinkedFileStaysALinkAndKeepsItsMode) {
  fs::path data = use_scratch_data();
  fs::path real = data.parent_path() / "dotfiles/statusline.json";
  test::write_file(real, "{}");
  // The mode is set on the link's target before the save, so the save must keep it there.
  fs::permissions(real, fs::perms(0600));
  fs::create_directories(data);
  fs::create_symlink(real, data / "statusline.json");
  Saved s;
  s.enabled = true;
  ASSERT_TRUE(save_statusline_state(s).ok());
  // The save writes through the link: the link stays, the target reads back equal, and no
  // temporary file remains beside it.
  EXPECT_TRUE(fs::is_symlink(data / "statusline.json"));
  EXPECT_EQ(load_statusline_state(), s);
  EXPECT_EQ(fs::status(real).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(test::names_in(data), std::vector<std::string>{"statusline.json"});
}
