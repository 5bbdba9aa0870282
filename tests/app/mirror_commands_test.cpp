// The mirror commands through the whole command path, with Obsidian's vault
// list and stored reports in a scratch home and a shell that records what
// it was asked to open and which events it sent.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "commands/dispatch.h"
#include "notes/writer.h"
#include "settings.h"
#include "shared/files.h"
#include "shared/json.h"
#include "shell_fake.h"
#include "flush_faults.h"
#include "support.h"

using namespace kelto;
using namespace kelto::commands;

namespace {

struct MirrorCommands : test::WithVaultHome {
  fs::path other;

  void SetUp() override {
    WithVaultHome::SetUp();
    other = dir / "Other";
    fs::create_directories(other);
    write_vault_list(fmt::format(R"({{"vaults":{{"zzz":{{"path":"{}"}},"abc":{{"path":"{}","open":true}}}}}})",
                                 other.string(), vault.string()));
  }

  void store_reports() const {
    auto from = fs::path(KELTO_TEST_DATA);
    test::write_file(data / "reports" / "2025-09-22.json", test::read_file(from / "reports/golden/day-2025-09-22.json"));
    test::write_file(data / "reports" / "week-2025-09-22.json",
                     test::read_file(from / "reports/golden/week-2025-09-22.json"));
    test::write_file(data / "reports" / "month-2025-09.json", test::read_file(from / "notes/golden/month-2025-09.json"));
  }
  void save(const Settings& s) const { test::write_file(data / "settings.json", serialize_settings(s)); }

  static Json mirror_args(const Json& dir, const Json& vault, const std::string& daily = "daily") {
    return Json{{"dir", dir},         {"vault", vault},        {"daily", daily},
                {"weekly", "weekly"}, {"monthly", "monthly"}, {"notify", true}};
  }
  static Json ok_json(const Answer& a) {
    EXPECT_TRUE(a.ok) << a.payload;
    auto v = json::parse_ordered(a.payload);
    return v ? *v : Json();
  }
  std::vector<std::string> progress() {
    std::vector<std::string> out;
    for (const auto& e : shell.events_named("mirror-progress")) {
      EXPECT_EQ(e.window, "main");
      out.push_back(e.payload);
    }
    return out;
  }
};

}  // namespace

TEST_F(MirrorCommands, VaultsSortedByNameWithTheirNote) {
  Json v = ok_json(dispatch("mirror_vaults", Json::object()));
  EXPECT_EQ(json::dump_compact(v),
            fmt::format(R"({{"vaults":[{{"id":"zzz","name":"Other","path":"{}"}},{{"id":"abc","name":"Vault","path":"{}"}}],"note":null}})",
                        other.string(), vault.string()));
  fs::remove_all(home / ".config");
  EXPECT_EQ(dispatch("mirror_vaults", Json::object()).payload,
            R"({"vaults":[],"note":"Obsidian 볼트 목록이 없습니다"})");
}

TEST_F(MirrorCommands, VaultInferredFromTheFolderByWholeComponents) {
  struct Case {
    const char* what;
    Json dir;
    Json vault;
    Json stored;
  };
  const Case cases[] = {
      {"a folder inside a vault", (vault / "kelto").string(), nullptr, "abc"},
      {"the vault folder itself", vault.string() + "/", nullptr, "abc"},
      {"a folder outside every vault", (dir / "Notes").string(), nullptr, nullptr},
      {"a name that only starts like a vault", (dir / "Vault2" / "kelto").string(), nullptr, nullptr},
      {"a vault given with a folder is kept as given", (dir / "Notes").string(), "unlisted id", "unlisted id"},
      {"a vault given without a folder is dropped", nullptr, "abc", nullptr},
      {"an empty folder text is no folder", "", "abc", nullptr},
  };
  for (const auto& c : cases) {
    Json view = ok_json(dispatch("save_mirror", mirror_args(c.dir, c.vault)));
    EXPECT_EQ(view["settings"]["obsidian_vault"], c.stored) << c.what;
    EXPECT_EQ(load_settings().obsidian_vault.has_value(), !c.stored.is_null()) << c.what;
  }
}

TEST_F(MirrorCommands, DisconnectKeepsNotesAndClearsTheLastError) {
  store_reports();
  Settings s;
  s.mirror_dir = (vault / "kelto").string();
  s.obsidian_vault = "abc";
  s.notify_open = "obsidian";
  save(s);
  mirror_all_reports({});
  ASSERT_TRUE(fs::exists(vault / "kelto" / "daily" / "2025-09-22.md"));
  MirrorState st = load_mirror_state();
  st.last_error = "쓰기 실패";
  test::write_file(data / "mirror.json", serialize_mirror_state(st));

  for (Json off : {Json(nullptr), Json("")}) {
    Json view = ok_json(dispatch("save_mirror", mirror_args(off, nullptr)));
    Settings now = load_settings();
    EXPECT_FALSE(now.mirror_dir);
    EXPECT_FALSE(now.obsidian_vault);
    EXPECT_EQ(now.notify_open, "kelto");
    EXPECT_TRUE(view["mirror"]["last_error"].is_null());
    EXPECT_FALSE(load_mirror_state().last_error);
    EXPECT_EQ(load_mirror_state().last, st.last);
  }
  EXPECT_TRUE(fs::exists(vault / "kelto" / "daily" / "2025-09-22.md"));
  EXPECT_TRUE(progress().empty());
}

TEST_F(MirrorCommands, NewFolderRewritesEveryNoteWithProgressSameFolderDoesNot) {
  store_reports();
  const std::string notes = (vault / "kelto").string();
  ok_json(dispatch("save_mirror", mirror_args(notes, nullptr)));
  EXPECT_EQ(progress(), (std::vector<std::string>{R"({"done":0,"total":3})", R"({"done":1,"total":3})",
                                                  R"({"done":2,"total":3})", R"({"done":3,"total":3})"}));
  EXPECT_TRUE(fs::exists(vault / "kelto" / "daily" / "2025-09-22.md"));
  EXPECT_TRUE(fs::exists(vault / "kelto" / "weekly" / "2025-W39.md"));
  EXPECT_TRUE(fs::exists(vault / "kelto" / "monthly" / "2025-09.md"));

  // The same folder with another pattern: saved, nothing rewritten. The
  // day's note of the former layout stays, named as left behind and no
  // longer counted among the notes kelto keeps.
  shell.events.clear();
  Json view = ok_json(dispatch("save_mirror", mirror_args(notes, nullptr, "days")));
  EXPECT_EQ(load_settings().mirror_daily, "days");
  EXPECT_TRUE(progress().empty());
  EXPECT_FALSE(fs::exists(vault / "kelto" / "days"));
  EXPECT_EQ(view["mirror"]["notes"], 2);
  EXPECT_EQ(view["mirror"]["left_behind"], 1);

  // Rewriting by hand follows the new pattern; the former note stays where
  // it was, still told apart.
  view = ok_json(dispatch("resave_mirror", Json::object()));
  EXPECT_EQ(progress().size(), 4u);
  EXPECT_TRUE(fs::exists(vault / "kelto" / "days" / "2025-09-22.md"));
  EXPECT_TRUE(fs::exists(vault / "kelto" / "daily" / "2025-09-22.md"));
  EXPECT_EQ(view["settings"]["mirror_dir"], notes);
  EXPECT_EQ(view["mirror"]["notes"], 3);
  EXPECT_EQ(view["mirror"]["left_behind"], 1);

  // Back to the former layout: that note is kept again, the other left.
  view = ok_json(dispatch("save_mirror", mirror_args(notes, nullptr, "daily")));
  EXPECT_EQ(view["mirror"]["notes"], 3);
  EXPECT_EQ(view["mirror"]["left_behind"], 1);
}

// settings.json in place but the flush of its folder failed (a full or
// failing disk): the folder is connected, so its notes are written now (a
// retry would find the same folder and write none), and the answer warns
// that the change may not survive a power cut.
TEST_F(MirrorCommands, SettingsInPlaceWhoseFlushFailedStillWriteTheNotesAndWarn) {
  store_reports();
  const std::string notes = (vault / "kelto").string();
  Answer a;
  {
    test::FolderFlushesFail flush(data, ENOSPC, 1);  // the settings' save only
    a = dispatch("save_mirror", mirror_args(notes, nullptr));
  }
  Json view = ok_json(a);
  EXPECT_EQ(view["warning"], "저장했지만 디스크에 다 기록되었는지 확인하지 못해, 전원이 나가면 잃을 수 있습니다: " +
                                 files::describe_errno(ENOSPC));
  EXPECT_EQ(view["settings"]["mirror_dir"], notes);
  EXPECT_EQ(load_settings().mirror_dir, notes);
  EXPECT_EQ(progress().size(), 4u);
  EXPECT_TRUE(fs::exists(vault / "kelto" / "daily" / "2025-09-22.md"));
  EXPECT_EQ(view["mirror"]["notes"], 3);
  EXPECT_EQ(view["mirror"]["last_error"], nullptr);
  // The next answer has nothing to warn of.
  EXPECT_EQ(ok_json(dispatch("get_settings", Json::object()))["warning"], nullptr);
}

TEST_F(MirrorCommands, RefusedFolderChangesNothing) {
  Settings s;
  s.mirror_dir = (vault / "kelto").string();
  s.obsidian_vault = "abc";
  save(s);
  const std::string before = test::read_file(data / "settings.json");
  Answer a = dispatch("save_mirror", mirror_args("notes/kelto", nullptr));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.payload, "folder must be an absolute path, got notes/kelto");
  EXPECT_EQ(test::read_file(data / "settings.json"), before);
  EXPECT_FALSE(fs::exists(data / "mirror.json"));

  // A folder pattern that leaves the mirror folder: refused in Korean,
  // what to change first and the typed value last, nothing saved.
  for (const char* typed : {"../outside", "/daily", "~/notes", "a\\b", "a/./b"}) {
    Answer out = dispatch("save_mirror", mirror_args((vault / "kelto").string(), "abc", typed));
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.payload,
              std::string("폴더 구조를 바꾸지 못했습니다. 노트 폴더 안의 폴더만 적을 수 있습니다: /나 ~로 시작하지 "
                          "않고 \\, ., .. 없이 적어 주세요. 받은 값: ") +
                  typed);
    EXPECT_EQ(test::read_file(data / "settings.json"), before);
  }

  Answer missing = dispatch("save_mirror", Json{{"dir", nullptr}});
  EXPECT_EQ(missing.payload, "명령 save_mirror: 인자 daily 없음");
  EXPECT_EQ(test::read_file(data / "settings.json"), before);
}

// What stops notes is shown in the mirror section until it is mended: a
// note that a full rewrite could not write stays told through the later
// notes that succeed; a daily folder that is a link; a folder in the place
// of mirror.lock, which no error could be recorded past.
TEST_F(MirrorCommands, EveryErrorStaysInTheSettingsUntilMended) {
  store_reports();
  const fs::path notes = vault / "kelto";
  Settings s;
  s.mirror_dir = notes.string();
  s.obsidian_vault = "abc";
  save(s);
  auto mirror = [&](const char* command) { return ok_json(dispatch(command, Json::object()))["mirror"]; };
  const std::string link_error = "폴더 밖을 가리키는 링크가 있어 쓰지 않았습니다: daily/2025-09-22.md";

  // daily/ a link: the day note is refused, the week and month notes that
  // follow it are written.
  fs::create_directories(notes);
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", notes / "daily");
  Json m = mirror("resave_mirror");
  EXPECT_EQ(m["last_error"], link_error);
  EXPECT_EQ(m["failed"], 1);
  EXPECT_EQ(m["notes"], 2);
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  // A later note written alone does not mend it.
  mirror_week_report(*load_week_report("2025-09-22"));
  m = mirror("get_settings");
  EXPECT_EQ(m["last_error"], link_error);
  EXPECT_EQ(m["failed"], 1);
  // Mended: the day note is written and the error is gone.
  fs::remove(notes / "daily");
  m = mirror("resave_mirror");
  EXPECT_EQ(m["last_error"], nullptr);
  EXPECT_EQ(m["failed"], 0);
  EXPECT_EQ(m["notes"], 3);

  // A folder in the place of mirror.lock stops every note before anything
  // is recorded: the view finds it by itself, as long as it is there.
  fs::remove_all(notes);
  fs::remove(data / "mirror.lock");
  fs::create_directories(data / "mirror.lock");
  m = mirror("resave_mirror");
  EXPECT_FALSE(fs::exists(notes / "daily" / "2025-09-22.md"));
  ASSERT_TRUE(m["last_error"].is_string()) << m;
  EXPECT_EQ(m["last_error"], fmt::format("노트 기록을 잠글 수 없어 노트를 쓰지 않았습니다: {} (Is a directory)",
                                         (data / "mirror.lock").string()));
  fs::remove(data / "mirror.lock");
  m = mirror("resave_mirror");
  EXPECT_EQ(m["last_error"], nullptr);
  EXPECT_TRUE(fs::exists(notes / "daily" / "2025-09-22.md"));
}

TEST_F(MirrorCommands, OpenVaultAndFolder) {
  EXPECT_EQ(dispatch("open_vault", Json::object()).payload, "연결된 볼트가 없습니다");
  EXPECT_EQ(dispatch("open_mirror_dir", Json::object()).payload, "연동 폴더가 없습니다");

  Settings s;
  s.obsidian_vault = "my vault";
  s.mirror_dir = (dir / "gone" / "kelto").string();
  save(s);
  EXPECT_TRUE(dispatch("open_vault", Json::object()).ok);
  EXPECT_EQ(dispatch("open_mirror_dir", Json::object()).payload,
            "폴더를 찾을 수 없습니다: " + (dir / "gone" / "kelto").string());

  // Only the last level is made before the folder is opened.
  s.mirror_dir = (dir / "Notes").string();
  save(s);
  EXPECT_TRUE(dispatch("open_mirror_dir", Json::object()).ok);
  EXPECT_TRUE(fs::is_directory(dir / "Notes"));
  EXPECT_EQ(shell.opened, (std::vector<std::string>{"obsidian://open?vault=my%20vault", (dir / "Notes").string()}));

  shell.open_result = err("No such file or directory");
  EXPECT_EQ(dispatch("open_vault", Json::object()).payload, "No such file or directory");
  EXPECT_EQ(dispatch("open_mirror_dir", Json::object()).payload, "No such file or directory");
}
