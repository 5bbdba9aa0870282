// Generated agents' files, in every spelling JSON allows and with kelto's
// and the user's entries mixed as people leave them, run through every
// change kelto makes, with a stale copy saved back between any two. After
// each change: every member of the user's is there byte for byte, kelto's
// change is exactly the one meant; at the end, a file nobody else changed
// is back to the bytes kelto found.
//
// A fixed seed; KELTO_DIFFERENTIAL_FILES sets how many files each shard
// makes (more than CI's for a longer search).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "agents/agent_files_support.h"
#include "agents/install.h"
#include "agents/statusline.h"
#include "shared/statusline_state.h"

using namespace kelto;
namespace fs = std::filesystem;
using json::Json;

namespace {

const fs::path kFirst = "/opt/kelto/kelto-hook";
const fs::path kSecond = "/home/dev/.local/share/kelto/bin/kelto-hook";

// How one file is spelled.
struct Style {
  std::string unit;    // indentation step; empty: on one line
  std::string nl;      // line end
  std::string colon;   // between a key and its value
  std::string comma;   // after a comma on one line
  bool bom = false;
  bool final_nl = true;
};

// A value to write: a scalar's text, or an object's or array's items.
// `user` marks a value whose bytes are the user's and must stay.
struct Node {
  char kind = 0;  // '{', '[' or 0
  std::string text;
  std::vector<std::pair<std::string, Node>> members;  // key as spelled, quotes included
  std::vector<Node> elements;
  bool user = false;
};

Node scalar(std::string t, bool user = false) { return Node{0, std::move(t), {}, {}, user}; }
Node object(std::vector<std::pair<std::string, Node>> m, bool user = false) { return Node{'{', "", std::move(m), {}, user}; }
Node array(std::vector<Node> e, bool user = false) { return Node{'[', "", {}, std::move(e), user}; }
std::string key(const std::string& k) { return "\"" + k + "\""; }

struct Writer {
  const Style& st;
  std::vector<std::string>* spans;
  std::string write(const Node& n, const std::string& indent) {
    std::string s;
    if (!n.kind) {
      s = n.text;
    } else {
      const size_t count = n.kind == '{' ? n.members.size() : n.elements.size();
      s.push_back(n.kind);
      const std::string inner = indent + st.unit;
      for (size_t i = 0; i < count; ++i) {
        if (i) s += ",";
        s += st.unit.empty() ? (i ? st.comma : "") : st.nl + inner;
        if (n.kind == '{') {
          // A member of the user's is its key and value as written.
          const auto& [k, v] = n.members[i];
          const std::string member = k + st.colon + write(v, inner);
          if (v.user && spans) spans->push_back(member);
          s += member;
        } else {
          const std::string element = write(n.elements[i], inner);
          if (n.elements[i].user && spans) spans->push_back(element);
          s += element;
        }
      }
      if (count && !st.unit.empty()) s += st.nl + indent;
      s.push_back(n.kind == '{' ? '}' : ']');
    }
    return s;
  }
};

struct Gen {
  std::mt19937_64 rng;
  explicit Gen(uint64_t seed) : rng(seed) {}
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }
  template <class T>
  const T& one_of(const std::vector<T>& v) { return v[pick(v.size())]; }

  Style style() {
    Style s;
    s.unit = one_of(std::vector<std::string>{"  ", "    ", "\t", "", " "});
    s.nl = chance(25) ? "\r\n" : "\n";
    s.colon = one_of(std::vector<std::string>{": ", ":", " : "});
    s.comma = chance(50) ? " " : "";
    s.bom = chance(10);
    s.final_nl = chance(70);
    return s;
  }

  Node user_scalar() {
    static const std::vector<std::string> odd{
        "123456789012345678901234567890", "1E5", "-0", "1.50", "1e-7", "-12.0E+2", "0.1",
        "true", "false", "null", "\"\\u00e9t\\u00e9 \\\"q\\\" \\\\ \\/ \\n\"", "\"opus\"", "\"\\ud83d\\ude00\"",
        "18446744073709551616", "-9223372036854775809", "\"\u00e9\uc548\""};
    return scalar(one_of(odd));
  }
  Node user_value(int depth) {
    const size_t k = depth > 2 ? 0 : pick(4);
    if (k == 1) {
      std::vector<std::pair<std::string, Node>> m;
      for (size_t i = pick(3); i-- > 0;) m.push_back({key(one_of(std::vector<std::string>{"a", "b", "allow", "\\u0041"})) , user_value(depth + 1)});
      return object(std::move(m));
    }
    if (k == 2) {
      std::vector<Node> e;
      for (size_t i = pick(3); i-- > 0;) e.push_back(user_value(depth + 1));
      return array(std::move(e));
    }
    return user_scalar();
  }
  Node user_entry() {
    return object({{key("type"), scalar("\"command\"")},
                   {key("command"), scalar(one_of(std::vector<std::string>{
                                        "\"notify-send 'Claude done'\"", "\"say \\u00e9\"", "\"~/bin/log.sh\""}))},
                   {key("timeout"), scalar(one_of(std::vector<std::string>{"1E1", "30", "5.0"}))}},
                  true);
  }
  // kelto's entry for `event`, its keys in any order, the timeout maybe
  // missing.
  Node own_entry(Agent agent, const std::string& event) {
    std::vector<std::pair<std::string, Node>> m{
        {key("type"), scalar("\"command\"")},
        {key("command"), scalar(Json(hook_command(agent, event, kFirst)).dump())}};
    if (agent == Agent::claude && chance(80)) m.push_back({key("timeout"), scalar("5")});
    std::shuffle(m.begin(), m.end(), rng);
    return object(std::move(m));
  }

  // An agent's settings: the user's members (repeated keys among them), a
  // hooks object with the user's groups, empty lists and kelto's entries
  // (in some events, in the user's groups or their own), and for Claude
  // a status line of the user's, null or none.
  Node settings(Agent agent, bool with_own) {
    std::vector<std::pair<std::string, Node>> root;
    for (size_t i = pick(4); i-- > 0;) {
      Node v = user_value(0);
      v.user = true;
      root.push_back({key(one_of(std::vector<std::string>{"model", "env", "n", "\\u006dodel2", "permissions"})), v});
    }
    if (chance(20)) {
      root.push_back({key("x"), scalar("1", true)});
      root.push_back({key("x"), scalar("2", true)});
    }
    if (agent == Agent::claude && chance(60)) {
      Node line = chance(30) ? scalar("null", true)
                             : object({{key("type"), scalar("\"command\"")},
                                       {key("command"), scalar("\"~/bin/my-line.sh\"")},
                                       {key("padding"), scalar("0")}},
                                      true);
      root.push_back({key("statusLine"), line});
    }
    if (chance(75)) {
      const auto& events = hook_events(agent);
      std::vector<std::pair<std::string, Node>> hooks;
      for (const auto& event : events) {
        if (!chance(30)) continue;
        std::vector<Node> groups;
        if (chance(25)) {
          hooks.push_back({key(event), array({}, true)});
          continue;
        }
        if (chance(60)) {
          std::vector<std::pair<std::string, Node>> g;
          if (chance(50)) g.push_back({key("matcher"), scalar("\"Bash\"")});
          g.push_back({key("hooks"), array({user_entry()})});
          groups.push_back(object(std::move(g), true));
        }
        if (with_own && chance(60)) {
          std::vector<Node> entries{own_entry(agent, event)};
          // The user's entry in kelto's group, before or after.
          if (chance(40)) entries.insert(chance(50) ? entries.begin() : entries.end(), user_entry());
          std::vector<std::pair<std::string, Node>> g{{key("hooks"), array(std::move(entries))}};
          if (chance(30)) g.insert(g.begin(), {key("matcher"), scalar("\"\"", true)});
          groups.insert(chance(50) ? groups.begin() : groups.end(), object(std::move(g)));
        }
        if (groups.empty()) continue;
        hooks.push_back({key(event), array(std::move(groups))});
      }
      if (chance(30)) hooks.push_back({key("Custom"), array({}, true)});
      root.insert(root.begin() + static_cast<std::ptrdiff_t>(pick(root.size() + 1)), {key("hooks"), object(std::move(hooks))});
    }
    std::shuffle(root.begin(), root.end(), rng);
    return object(std::move(root));
  }
};

std::string text_of(const Node& n, const Style& st, std::vector<std::string>* spans) {
  Writer w{st, spans};
  std::string s = (st.bom ? "\xEF\xBB\xBF" : "") + w.write(n, "");
  if (st.final_nl) s += st.nl;
  return s;
}

bool own_entry_value(const Json& e) {
  const Json* c = json::member(e, "command");
  return c && c->is_string() && is_own_hook_command(c->get<std::string>());
}

// The value with kelto's entries taken out, and each group left empty by
// that (it had nothing else).
Json without_own(Json v) {
  Json* hooks = v.is_object() && v.contains("hooks") ? &v["hooks"] : nullptr;
  if (!hooks || !hooks->is_object()) return v;
  for (auto& [event, groups] : hooks->items()) {
    if (!groups.is_array()) continue;
    Json kept = Json::array();
    for (Json g : groups) {
      if (!g.is_object() || !g.contains("hooks") || !g["hooks"].is_array()) {
        kept.push_back(g);
        continue;
      }
      Json entries = Json::array();
      bool had_own = false;
      for (const Json& e : g["hooks"]) {
        if (own_entry_value(e)) had_own = true;
        else entries.push_back(e);
      }
      g["hooks"] = entries;
      if (!(had_own && entries.empty() && g.size() == 1)) kept.push_back(g);
    }
    groups = kept;
  }
  return v;
}

// `a` equals `b` but for containers `b` lacks, left empty in `a`: the
// event lists and the hooks object an install adds.
bool same_but_added_containers(Json a, const Json& b) {
  if (a.is_object() && a.contains("hooks") && a["hooks"].is_object()) {
    const Json* bh = json::member(b, "hooks");
    std::vector<std::string> added;
    for (auto& [event, groups] : a["hooks"].items())
      if (!bh || !json::member(*bh, event)) {
        if (!groups.is_array() || !groups.empty()) return false;
        added.push_back(event);
      }
    for (const auto& e : added) a["hooks"].erase(e);
    if (!bh) {
      if (!a["hooks"].empty()) return false;
      a.erase("hooks");
    }
  }
  return json_same(a, b);
}

// What a removal leaves of `before` (the file found being `found`): kelto's
// entries out, and the lists kelto added, emptied by that, with them; the
// lists that were there when kelto came stay, though kelto's entries sat
// in them.
Json removed_exactly(const Json& before, const Json& found) {
  Json v = without_own(before);
  const Json* fh = json::member(found, "hooks");
  const Json* bh = json::member(before, "hooks");
  if (!v.is_object() || !bh || !bh->is_object() || !v["hooks"].is_object()) return v;
  bool any = false;
  for (auto it = bh->begin(); it != bh->end(); ++it) {
    const std::string& event = it.key();
    const Json& groups = it.value();
    bool held = false;
    if (groups.is_array())
      for (const Json& g : groups)
        if (const Json* es = json::member(g, "hooks"); es && es->is_array())
          for (const Json& e : *es) held = held || own_entry_value(e);
    any = any || held;
    if (held && v["hooks"][event].empty() && !(fh && fh->is_object() && json::member(*fh, event)))
      v["hooks"].erase(event);
  }
  if (any && v["hooks"].empty() && !fh) v.erase("hooks");
  return v;
}

size_t own_entries_for(const Json& v, const std::string& event, const fs::path& program, Agent agent, bool* right) {
  size_t n = 0;
  *right = true;
  const Json* hooks = json::member(v, "hooks");
  const Json* groups = hooks ? json::member(*hooks, event) : nullptr;
  if (!groups || !groups->is_array()) return 0;
  for (const Json& g : *groups)
    if (const Json* es = json::member(g, "hooks"); es && es->is_array())
      for (const Json& e : *es)
        if (own_entry_value(e)) {
          ++n;
          *right = *right && json_same(e, hook_group(agent, event, program)["hooks"][0]);
        }
  return n;
}

Json value_of(const std::string& text) {
  if (text.empty()) return Json::object();
  auto v = json::parse_ordered(text);
  return v ? *v : Json();
}

struct Trial {
  Gen gen;
  const test::AgentFilesEnv env;
  const fs::path project = env.dir / "project";
  std::string where;  // what the failure message names
  explicit Trial(uint64_t seed) : gen(seed) { test::git_init(project); }

  void check_spans(const std::string& text, const std::vector<std::string>& spans, const char* when) {
    for (const auto& s : spans) EXPECT_NE(text.find(s), std::string::npos) << where << when << ": lost " << s << "\n" << text;
  }

  void one_settings_file(Agent agent, bool upgrade) {
    fs::remove_all(env.home / ".claude");
    fs::remove_all(env.home / ".codex");
    fs::remove_all(env.home / "dotfiles");
    fs::remove_all(env.data);
    const bool with_own = !upgrade && gen.chance(40);
    const Style st = gen.style();
    std::vector<std::string> spans;
    const std::string found = text_of(gen.settings(agent, with_own), st, &spans);
    // The status line's bytes are away while kelto's line is on.
    std::vector<std::string> line_spans;
    for (auto it = spans.begin(); it != spans.end();)
      if (it->rfind("\"statusLine\"", 0) == 0) {
        line_spans.push_back(*it);
        it = spans.erase(it);
      } else {
        ++it;
      }
    // An empty list of the user's holds kelto's entry while installed.
    std::vector<std::string> list_spans;
    for (auto it = spans.begin(); it != spans.end();)
      if (it->size() >= 2 && it->compare(it->size() - 2, 2, "[]") == 0) {
        list_spans.push_back(*it);
        it = spans.erase(it);
      } else {
        ++it;
      }
    // Now and then no file at all: kelto makes it.
    const bool none = !upgrade && !with_own && gen.chance(5);
    if (none) spans.clear(), line_spans.clear(), list_spans.clear();
    const fs::path file = env.file(agent);
    if (upgrade) {
      // What the earlier build left: the file linked into a dotfiles
      // folder, its value with kelto's groups in the pretty form, the
      // user's file as its first backup beside it.
      const fs::path real = env.home / "dotfiles" / file.filename();
      Json v = value_of(found);
      if (!v.contains("hooks")) v["hooks"] = Json::object();
      for (const auto& event : hook_events(agent)) v["hooks"][event].push_back(hook_group(agent, event, kFirst));
      test::write_file(real.string() + ".kelto-backup-1000", found);
      test::write_file(real, render_config(found, v));
      fs::create_directories(file.parent_path());
      fs::create_symlink(real, file);
    } else if (!none) {
      test::write_file(file, found);
    }
    std::vector<std::string> seen{none ? std::string() : found};
    bool stale = false, line_on = false;
    const int steps = 2 + static_cast<int>(gen.pick(6));
    for (int i = 0; i <= steps; ++i) {
      // The last two steps: the line off, kelto's entries out.
      const size_t op = i == steps ? 9 : i == steps - 1 ? 8 : gen.pick(agent == Agent::claude ? 5 : 3);
      const bool saved_back = i > 0 && gen.chance(25);
      if (saved_back) {
        // A copy read earlier saved back (the found bytes included).
        const std::string copy = gen.one_of(seen);
        if (copy.empty())
          fs::remove(file);
        else
          test::write_file(file, copy);
        stale = true;
      }
      const std::string before = fs::exists(file) ? test::read_file(file) : std::string();
      const Json bv = value_of(before);
      Status s;
      const char* what = "";
      if (op == 0 || op == 1) {
        const fs::path program = op == 0 ? kFirst : kSecond;
        what = op == 0 ? "install" : "install to a new path";
        s = test::install_hooks(file, agent, program);
        const Json av = value_of(test::read_file(file));
        for (const auto& event : hook_events(agent)) {
          bool right = false;
          EXPECT_EQ(own_entries_for(av, event, program, agent, &right), 1u) << where << what << " " << event;
          EXPECT_TRUE(right) << where << what << " " << event;
        }
        EXPECT_TRUE(same_but_added_containers(without_own(av), without_own(bv))) << where << what << "\n" << before
                                                                                << "\n->\n" << test::read_file(file);
      } else if (op == 2 || op == 9) {
        what = "removal";
        s = test::remove_hooks(file, agent);
        const Json av = fs::exists(file) ? value_of(test::read_file(file)) : Json::object();
        // The user's empty lists stay and the lists kelto added go, a copy
        // saved back after kelto gave the file back (kelto's entries in
        // both again, kelto's record given back) included.
        if (!upgrade && fs::exists(file)) check_spans(test::read_file(file), list_spans, what);
        EXPECT_TRUE(same_but_added_containers(without_own(bv), av)) << where << what << "\n" << before << "\n->\n"
                                                                   << (fs::exists(file) ? test::read_file(file) : "");
        if (!upgrade) {
          EXPECT_TRUE(json_same(removed_exactly(bv, value_of(none ? std::string() : found)), av))
              << where << what << "\n" << before << "\n->\n" << (fs::exists(file) ? test::read_file(file) : "");
        }
      } else if (op == 3) {
        what = "status line on";
        s = switch_user_statusline(true, true);
        line_on = true;
        const Json av = value_of(test::read_file(file));
        EXPECT_TRUE(is_own_statusline(av["statusLine"])) << where << what;
        Json a = av, b = bv.is_object() ? bv : Json::object();
        a.erase("statusLine");
        b.erase("statusLine");
        EXPECT_TRUE(json_same(a, b)) << where << what;
      } else {
        what = "status line off";
        s = switch_user_statusline(false, true);
        line_on = false;
        if (!upgrade && fs::exists(file)) check_spans(test::read_file(file), line_spans, what);
      }
      where += std::string(saved_back ? "(a copy saved back) " : "") + what + ", ";
      ASSERT_TRUE(s.ok()) << where << what << ": " << s.error() << "\n" << before;
      const std::string after = fs::exists(file) ? test::read_file(file) : std::string();
      // The earlier build's file re-spelled the user's values: only what
      // kelto gives back from its backup holds them.
      if (!upgrade || (i == steps && !stale)) check_spans(after, spans, what);
      // The line off at the step before, and no copy with kelto's line
      // saved back since.
      if (i == steps && !saved_back && (!upgrade || !stale)) check_spans(after, line_spans, what);
      (void)line_on;
      seen.push_back(after);
    }
    // Nothing else changed the file: the bytes kelto found, and none of
    // its backups or records left behind.
    if (!stale && !with_own) {
      if (none) {
        EXPECT_FALSE(fs::exists(file)) << where << "at the end";
      } else {
        EXPECT_EQ(test::read_file(file), found) << where << "at the end";
      }
      size_t left = 0;
      for (const fs::path& d : {env.home / "dotfiles", file.parent_path(), env.data / "backups"})
        if (fs::exists(d))
          for (const auto& n : test::names_in(d)) left += test::kelto_backup_or_record(d / n);
      EXPECT_EQ(left, 0u) << where;
    }
  }

  // A project's own status line wrapped and unwrapped, with stale copies.
  void one_project_file() {
    fs::remove_all(env.data);
    const fs::path local = project / ".claude/settings.local.json";
    const Style st = gen.style();
    std::vector<std::string> spans;
    Node n = gen.settings(Agent::claude, false);
    n.members.erase(std::remove_if(n.members.begin(), n.members.end(),
                                   [](const auto& m) { return m.first == "\"statusLine\""; }),
                    n.members.end());
    n.members.insert(n.members.begin() + static_cast<std::ptrdiff_t>(gen.pick(n.members.size() + 1)),
                     {key("statusLine"), object({{key("type"), scalar("\"command\"")},
                                                 {key("command"), scalar("\"bash line.sh\"")},
                                                 {key("padding"), scalar("1.50", true)}})});
    const std::string found = text_of(n, st, &spans);
    test::write_file(local, found);
    std::vector<std::string> seen{found};
    bool stale = false;
    for (int i = 0; i < 4; ++i) {
      if (i > 0 && gen.chance(25)) {
        test::write_file(local, gen.one_of(seen));
        stale = true;
      }
      auto s = i % 2 == 0 ? wrap_project_statusline(project.string()) : unwrap_project_statusline(project.string());
      ASSERT_TRUE(s.ok()) << where << s.error() << "\n" << test::read_file(local);
      const std::string after = test::read_file(local);
      check_spans(after, spans, i % 2 == 0 ? "wrap" : "unwrap");
      seen.push_back(after);
    }
    if (!stale) {
      EXPECT_EQ(test::read_file(local), found) << where << "project at the end";
    }
  }
};

class AgentFileDifferential : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(AgentFileDifferential, EveryChangeKeepsTheUsersBytes) {
  Trial run(0x6b656c746fULL + static_cast<uint64_t>(GetParam()));
  int files = 300;
  if (const char* n = std::getenv("KELTO_DIFFERENTIAL_FILES")) files = std::atoi(n);
  for (int i = 0; i < files && !HasFailure(); ++i) {
    const size_t kind = run.gen.pick(20);
    run.where = "file " + std::to_string(i) + " of shard " + std::to_string(GetParam()) + ", ";
    if (kind < 11)
      run.one_settings_file(Agent::claude, false);
    else if (kind < 16)
      run.one_settings_file(Agent::codex, false);
    else if (kind < 18)
      run.one_settings_file(kind == 16 ? Agent::claude : Agent::codex, true);
    else if (i % 4 == 0)
      run.one_project_file();
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, AgentFileDifferential, ::testing::Range(0, 8));
