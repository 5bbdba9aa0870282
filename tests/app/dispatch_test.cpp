#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "commands/dispatch.h"
#include "shared/json.h"

using namespace kelto;
using namespace kelto::commands;

namespace {

Json parse(const char* text) { return *json::parse_strict(text); }

}  // namespace

TEST(CommandTable, HoldsEveryNameOnceWithItsRunner) {
  const auto& table = command_table();
  ASSERT_EQ(table.size(), 47u);
  std::set<std::string_view> names;
  size_t quick = 0;
  for (const auto& c : table) {
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    EXPECT_GE(c.name.size(), 5u);
    EXPECT_LE(c.name.size(), 26u);
    quick += c.runs == Runs::quick;
  }
  EXPECT_EQ(quick, 6u);
  for (auto n : {"today", "open_main", "reveal", "open_download", "test_notification", "open_notification_settings"})
    EXPECT_EQ(find_command(n)->runs, Runs::quick) << n;
}

TEST(CommandTable, UnknownAndMiscasedNamesAreRejected) {
  for (const char* name : {"Board_now", "BOARD_NOW", "board_now ", " board_now", "board", "", "today2", "open",
                           "plugin:window|hide", "board_now\n"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(find_command(name), nullptr);
    Answer a = dispatch(name, Json::object());
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.payload.find("알 수 없는 명령입니다"), std::string::npos) << a.payload;
  }
}

TEST(CommandTable, EveryCommandHasItsBody) {
  // A row whose body is left out answers "아직 만들어지지 않은 명령입니다" to
  // every call: the page would show that text in place of a screen.
  for (const Command& c : command_table()) EXPECT_TRUE(c.body || c.text_body) << c.name;
}

// Decoding runs before the body, so a command without a body still shows
// whether its arguments were accepted.
struct DecodeCase {
  const char* command;
  const char* args;
  const char* missing_or_bad_key;  // nullptr: accepted
};

TEST(CommandArguments, DecodeTable) {
  const DecodeCase cases[] = {
      // unsigned integers
      {"usage_report", R"({"days":7})", nullptr},
      {"usage_report", R"({"days":0,"end":null})", nullptr},
      {"usage_report", R"({"days":7,"end":"2026-01-02"})", nullptr},
      {"usage_report", R"({"days":-1})", "days"},
      {"usage_report", R"({"days":7.5})", "days"},
      {"usage_report", R"({"days":7.0})", "days"},
      {"usage_report", R"({"days":"7"})", "days"},
      {"usage_report", R"({"days":null})", "days"},
      {"usage_report", R"({"days":1e30})", "days"},
      {"usage_report", R"({})", "days"},
      {"usage_report", R"({"days":7,"end":3})", "end"},
      {"backfill", R"({"days":18446744073709551615})", nullptr},
      // texts
      {"day_report", R"({"date":"2026-01-02","mode":"records"})", nullptr},
      {"day_report", R"({"date":"2026-01-02"})", "mode"},
      {"day_report", R"({"mode":"records"})", "date"},
      {"day_report", R"({"date":null,"mode":"records"})", "date"},
      {"day_report", R"({"date":20260102,"mode":"records"})", "date"},
      // case matters for keys too
      {"day_report", R"({"Date":"2026-01-02","mode":"records"})", "date"},
      // booleans
      {"save_analytics", R"({"on":true})", nullptr},
      {"save_analytics", R"({"on":1})", "on"},
      {"save_analytics", R"({"on":"true"})", "on"},
      // lists of texts
      {"save_excluded", R"({"list":[]})", nullptr},
      {"save_excluded", R"({"list":["/a","/b"]})", nullptr},
      {"save_excluded", R"({"list":["/a",1]})", "list"},
      {"save_excluded", R"({"list":"/a"})", "list"},
      // optional numbers
      {"save_usage_settings", R"({"monthlyBudget":12.5,"showCost":true})", nullptr},
      {"save_usage_settings", R"({"monthlyBudget":null,"showCost":false})", nullptr},
      {"save_usage_settings", R"({"showCost":false})", nullptr},
      {"save_usage_settings", R"({"monthlyBudget":"12","showCost":false})", "monthlyBudget"},
      {"save_usage_settings", R"({"monthly_budget":12,"showCost":false})", nullptr},
      // camelCase keys, optional texts left out
      {"save_settings", R"({"provider":"claude","model":"sonnet"})", nullptr},
      {"save_settings", R"({"provider":"claude","model":"sonnet","codex_model":5})", nullptr},
      {"save_settings", R"({"provider":"claude","model":"sonnet","codexModel":5})", "codexModel"},
      {"set_hooks", R"({"installThem":true})", nullptr},
      {"set_hooks", R"({"install_them":true})", "installThem"},
      {"save_mirror", R"({"daily":"d","weekly":"w","monthly":"m","notify":true})", nullptr},
      {"save_mirror", R"({"weekly":"w","monthly":"m","notify":true})", "daily"},
      {"set_project_statusline", R"({"roots":["/r"],"on":true})", nullptr},
      {"set_project_statusline", R"({"on":true})", "roots"},
      // quick commands
      {"open_main", R"({})", nullptr},
      {"open_main", R"({"screen":null})", nullptr},
      {"open_main", R"({"screen":3})", "screen"},
      {"reveal", R"({})", "path"},
      {"reveal", R"({"path":["/a"]})", "path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    const Command* cmd = find_command(c.command);
    ASSERT_NE(cmd, nullptr);
    Status s = decode_args(*cmd, parse(c.args));
    if (!c.missing_or_bad_key) {
      EXPECT_TRUE(s.ok()) << s.error();
      continue;
    }
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().find(std::string("명령 ") + c.command), std::string::npos) << s.error();
    EXPECT_NE(s.error().find(std::string("인자 ") + c.missing_or_bad_key), std::string::npos) << s.error();
    // The same text reaches the page through the whole path.
    Answer a = dispatch_text(c.command, c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.payload, s.error());
  }
}

TEST(CommandArguments, FirstBadKeyInTableOrderIsNamed) {
  Answer a = dispatch_text("save_mirror", R"({"notify":"yes"})");
  EXPECT_EQ(a.payload, "명령 save_mirror: 인자 daily 없음");
  a = dispatch_text("usage_report", R"({"days":-1})");
  EXPECT_EQ(a.payload, "명령 usage_report: 인자 days의 형식은 0 이상의 정수, 받은 값 -1");
}

TEST(CommandArguments, ArgumentTextMustBeAnObject) {
  for (const char* args : {"[]", "3", "\"x\"", "null", "{", "{\"a\":1}x"}) {
    SCOPED_TRACE(args);
    Answer a = dispatch_text("today", args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.payload, "명령 today: 인자가 JSON 객체가 아닙니다");
  }
  EXPECT_TRUE(dispatch_text("today", "").ok);
  EXPECT_TRUE(dispatch_text("today", " {} ").ok);
  // An unknown name stays unknown whatever its arguments.
  EXPECT_NE(dispatch_text("nope_nope", "[").payload.find("알 수 없는 명령입니다"), std::string::npos);
}

// Nesting is refused before anything walks it: 100,000 levels of a wrongly
// typed value, or 60,000 around a number too large for a double, once
// crashed the decoder's recursion. Numbers too large for a double are shown
// in a refusal as the page wrote them.
TEST(CommandArguments, DeepNestingAndHugeNumbersAreRefusedNotCrashedOn) {
  auto nested = [](size_t depth, const std::string& inner) {
    return std::string(depth, '[') + inner + std::string(depth, ']');
  };
  const std::string too_deep = "명령 usage_report: 인자가 너무 깊게 겹쳐 있습니다";
  struct Case {
    const char* what;
    std::string args;
    std::string want;
  } cases[] = {
      {"100,000 deep, wrongly typed", R"({"days":)" + nested(100000, "1") + "}", too_deep},
      {"60,000 deep around 1e400", R"({"days":)" + nested(60000, "1e400") + "}", too_deep},
      {"deep objects", std::string(100000, '{'), too_deep},
      {"deep inside a key nobody reads", R"({"end":null,"x":)" + nested(40, "0") + "}", too_deep},
      {"just inside the limit, wrongly typed", R"({"days":)" + nested(MAX_ARG_DEPTH - 1, "1e400") + "}",
       "명령 usage_report: 인자 days의 형식은 0 이상의 정수, 받은 값 " + nested(MAX_ARG_DEPTH - 1, "1e400").substr(0, 40) +
           "…"},
      {"1e400 as written", R"({"days":1e400})", "명령 usage_report: 인자 days의 형식은 0 이상의 정수, 받은 값 1e400"},
      {"-1E+999 as written", R"({"days":-1E+999})", "명령 usage_report: 인자 days의 형식은 0 이상의 정수, 받은 값 -1E+999"},
      {"1e400 among others", R"({"days":[1,1e400,"1e400"]})",
       "명령 usage_report: 인자 days의 형식은 0 이상의 정수, 받은 값 [1,1e400,\"1e400\"]"},
      {"brackets inside strings do not count", R"({"days":")" + std::string(1000, '[') + R"("})",
       "명령 usage_report: 인자 days의 형식은 0 이상의 정수, 받은 값 \"" + std::string(39, '[') + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Answer a = dispatch_text("usage_report", c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.payload, c.want);
  }
  // A huge number where a number is taken still reaches the body as
  // infinite, to be refused by its own check; as a text it is no text.
  EXPECT_EQ(dispatch_text("save_analytics", R"({"on":1e400})").payload,
            "명령 save_analytics: 인자 on의 형식은 true 또는 false, 받은 값 1e400");
  EXPECT_EQ(dispatch_text("reveal", R"({"path":1e400})").payload,
            "명령 reveal: 인자 path의 형식은 문자열, 받은 값 1e400");
  EXPECT_EQ(dispatch_text("save_excluded", R"({"list":["/a",-1e400]})").payload,
            "명령 save_excluded: 인자 list의 형식은 문자열 목록, 받은 값 [\"/a\",-1e400]");
  auto parsed = parse_call_args(R"({"n":[1e400]})");
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(std::isinf((*parsed)["n"][0].get<double>()));
  EXPECT_EQ(parse_call_args(nested(MAX_ARG_DEPTH + 1, "")).error(), std::string(TOO_DEEP));
  EXPECT_TRUE(parse_call_args(R"({"a":)" + nested(MAX_ARG_DEPTH - 1, "") + "}").ok());
}

// Texts from the page were taken at any length (a 20 MB session id went
// into acks.jsonl, a 20 MB setting into every later command) and with a NUL
// (a note name pattern that failed only when a note was written). Every text
// argument of every command is bounded before its body runs.
TEST(CommandArguments, EveryTextIsBoundedBeforeTheBodyRuns) {
  auto good = [](const ArgSpec& a) -> Json {
    if (a.limit == TextLimit::agent) return "claude";
    switch (a.type) {
      case ArgType::text: return "x";
      case ArgType::texts: return Json::array();
      case ArgType::boolean: return false;
      case ArgType::unsigned_int: return 0;
      default: return nullptr;
    }
  };
  auto with = [&](const Command& c, const ArgSpec& arg, Json value) {
    Json args = Json::object();
    for (const ArgSpec& a : c.args) args[std::string(a.key)] = &a == &arg ? value : good(a);
    return args;
  };
  std::vector<std::string> free;
  size_t texts = 0;
  for (const Command& c : command_table()) {
    for (const ArgSpec& arg : c.args) {
      if (arg.type != ArgType::text && arg.type != ArgType::opt_text && arg.type != ArgType::texts) continue;
      ++texts;
      SCOPED_TRACE(std::string(c.name) + "." + std::string(arg.key));
      const bool list = arg.type == ArgType::texts;
      auto as_arg = [&](std::string t) { return list ? Json::array({Json(t)}) : Json(t); };
      const std::string head = fmt::format("명령 {}: 인자 {}", c.name, arg.key);
      if (arg.limit == TextLimit::agent) {
        EXPECT_TRUE(decode_args(c, with(c, arg, "codex")).ok());
        EXPECT_EQ(decode_args(c, with(c, arg, "Claude")).error(), head + "의 값은 claude 또는 codex, 받은 값 \"Claude\"");
        continue;
      }
      size_t max = 0;
      switch (arg.limit) {
        case TextLimit::free: max = kFreeTextBytes; free.push_back(std::string(c.name) + "." + std::string(arg.key)); break;
        case TextLimit::word: max = 64; break;
        case TextLimit::id: max = 256; break;
        case TextLimit::name: max = 255; break;
        default: max = PATH_MAX - 1; break;
      }
      EXPECT_TRUE(decode_args(c, with(c, arg, as_arg(std::string(max, 'a')))).ok());
      EXPECT_EQ(decode_args(c, with(c, arg, as_arg(std::string(max + 1, 'a')))).error(),
                fmt::format("{}의 {}길이는 최대 {}바이트, 받은 값 {}바이트", head, list ? "항목 " : "", max, max + 1));
      Status nul = decode_args(c, with(c, arg, as_arg(std::string("a\0b", 3))));
      if (arg.limit == TextLimit::free || arg.limit == TextLimit::listed)
        EXPECT_TRUE(nul.ok());  // the body refuses it, naming it in its own words
      else
        EXPECT_EQ(nul.error(), head + (list ? "의 항목에 NUL 문자가 있습니다" : "에 NUL 문자가 있습니다"));
      if (list) {
        EXPECT_TRUE(decode_args(c, with(c, arg, Json(std::vector<std::string>(kMaxListTexts, "/a")))).ok());
        EXPECT_EQ(decode_args(c, with(c, arg, Json(std::vector<std::string>(kMaxListTexts + 1, "/a")))).error(),
                  fmt::format("{}의 항목은 최대 {}개, 받은 값 {}개", head, kMaxListTexts, kMaxListTexts + 1));
        // The texts of a list together: up to the bound, not one byte more.
        std::vector<std::string> full(kMaxListBytes / max, std::string(max, 'a'));
        full.push_back(std::string(kMaxListBytes % max, 'a'));
        EXPECT_TRUE(decode_args(c, with(c, arg, Json(full))).ok());
        full.back() += 'a';
        EXPECT_EQ(decode_args(c, with(c, arg, Json(full))).error(),
                  fmt::format("{}의 항목 길이 합은 최대 {}바이트, 받은 값 {}바이트", head, kMaxListBytes, kMaxListBytes + 1));
      }
    }
  }
  EXPECT_EQ(texts, 34u);
  // The one text left to its body, which refuses a path longer than the
  // system takes in its own words.
  EXPECT_EQ(free, (std::vector<std::string>{"reveal.path"}));
  auto limit_of = [](std::string_view cmd, std::string_view key) {
    for (const ArgSpec& a : find_command(cmd)->args)
      if (a.key == key) return a.limit;
    return TextLimit::free;
  };
  EXPECT_EQ(limit_of("ack_session", "agent"), TextLimit::agent);
  EXPECT_EQ(limit_of("ack_session", "session"), TextLimit::id);
  for (const char* key : {"daily", "weekly", "monthly"}) EXPECT_EQ(limit_of("save_mirror", key), TextLimit::name);
  EXPECT_EQ(limit_of("save_mirror", "dir"), TextLimit::path);
  EXPECT_EQ(limit_of("save_settings", "model"), TextLimit::name);
  EXPECT_EQ(limit_of("save_settings", "codexModel"), TextLimit::name);
  // Refused whole, through the whole path, before any body runs.
  EXPECT_EQ(dispatch("ack_session", Json{{"agent", "claude"}, {"session", std::string(20 << 20, 'x')}}).payload,
            fmt::format("명령 ack_session: 인자 session의 길이는 최대 256바이트, 받은 값 {}바이트", 20 << 20));
}

// An argument text had no bound of its own: a `today` call of 1.3 MB was
// parsed on the GUI thread, and any command's was parsed whatever its size.
// It is now bounded before anything parses it, smaller for the commands
// answered on the GUI thread; what is within the bound is read as before,
// however many members it has.
TEST(CommandArguments, ArgumentTextsAreBoundedBeforeAnyParse) {
  auto padded = [](std::string head, size_t size) {  // an object text of exactly `size` bytes
    head += R"("pad":")";
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  const std::string unfinished = R"({"agent":"claude","session":")" + std::string(kMaxArgsTextBytes, 's');
  struct Case {
    const char* what;
    const char* command;
    std::string args;
    std::string want;  // empty: answered
  } cases[] = {
      {"a pool command past its bound, not even JSON", "ack_session", unfinished,
       fmt::format("명령 ack_session: 인자 텍스트의 길이는 최대 {}바이트, 받은 값 {}바이트", kMaxArgsTextBytes,
                   unfinished.size())},
      {"a pool command at its bound, read and checked", "ack_session",
       padded(R"({"agent":"gemini",)", kMaxArgsTextBytes),
       "명령 ack_session: 인자 agent의 값은 claude 또는 codex, 받은 값 \"gemini\""},
      {"a quick command past its bound", "today", padded("{", kMaxQuickArgsTextBytes + 1),
       fmt::format("명령 today: 인자 텍스트의 길이는 최대 {}바이트, 받은 값 {}바이트", kMaxQuickArgsTextBytes,
                   kMaxQuickArgsTextBytes + 1)},
      {"a quick command at its bound", "today", padded("{", kMaxQuickArgsTextBytes), ""},
      {"too deep is told before too long", "today", std::string(kMaxArgsTextBytes, '['),
       "명령 today: 인자가 너무 깊게 겹쳐 있습니다"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Answer a = dispatch_text(c.command, c.args);
    EXPECT_EQ(a.ok, c.want.empty()) << a.payload.substr(0, 200);
    if (!c.want.empty()) {
      EXPECT_EQ(a.payload, c.want);
    }
  }
  EXPECT_EQ(parse_call_args("{\"a\":1}", 6).error(), "인자 텍스트의 길이는 최대 6바이트, 받은 값 7바이트");
  EXPECT_TRUE(refused_before_parse(parse_call_args("{\"a\":1}", 6).error()));
  EXPECT_FALSE(refused_before_parse(parse_call_args("{").error()));

  // Within the bound, any number of members: a number too large for a
  // double still shown as written, a repeated key still its last value.
  std::string many = R"({"days":"first","end":null)";
  for (int i = 0; i < 100000; ++i) many += fmt::format(",\"m{}\":{}", i, i);
  EXPECT_EQ(dispatch_text("usage_report", many + R"(,"days":-1e400})").payload,
            "명령 usage_report: 인자 days의 형식은 0 이상의 정수, 받은 값 -1e400");
  auto parsed = parse_call_args(many + "}");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->size(), 100002u);
  EXPECT_EQ((*parsed)["m99999"], 99999);
  EXPECT_EQ(dispatch_text("usage_report", many + R"(,"days":-1e400,})").payload,
            "명령 usage_report: 인자가 JSON 객체가 아닙니다");
}

// The checks of a desktop call's arguments speak of a call.
TEST(CommandArguments, DesktopCallArguments) {
  std::vector<ArgSpec> specs{{"directory", ArgType::opt_boolean}, {"title", ArgType::opt_text}};
  EXPECT_TRUE(decode_call_args("dialog.open", specs, parse(R"({"directory":true,"title":"고르기"})")).ok());
  EXPECT_TRUE(decode_call_args("dialog.open", specs, parse(R"({})")).ok());
  EXPECT_EQ(decode_call_args("dialog.open", specs, parse(R"({"directory":"yes"})")).error(),
            "호출 dialog.open: 인자 directory의 형식은 true, false 또는 null, 받은 값 \"yes\"");
  EXPECT_EQ(decode_call_args("dialog.open", specs, parse(R"({"directory":true,"title":5})")).error(),
            "호출 dialog.open: 인자 title의 형식은 문자열 또는 null, 받은 값 5");
}

TEST(CommandArguments, TypedReadersAfterDecoding) {
  Json args = parse(R"({"days":18446744073709551615,"end":null,"list":["a","b"],"on":true,"n":2})");
  EXPECT_EQ(arg_unsigned(args, "days"), UINT64_MAX);
  EXPECT_EQ(arg_opt_text(args, "end"), std::nullopt);
  EXPECT_EQ(arg_opt_text(args, "gone"), std::nullopt);
  EXPECT_EQ(arg_texts(args, "list"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(arg_bool(args, "on"));
  EXPECT_EQ(arg_opt_number(args, "n"), 2.0);
  EXPECT_EQ(arg_opt_number(args, "gone"), std::nullopt);
}

namespace {

Result<Json> throws_runtime(const Json&) { throw std::runtime_error("boom"); }
Result<Json> throws_other(const Json&) { throw 42; }
Result<Json> fails(const Json&) { return err("그대로 보일 글"); }
Result<Json> answers(const Json& args) { return Json{{"b", 1}, {"a", arg_text(args, "x")}}; }

}  // namespace

TEST(CommandAnswers, ValuesFailuresAndFaults) {
  Command c{"sample_cmd", Runs::pool, {{"x", ArgType::text}}, answers};
  Answer a = run_command(c, parse(R"({"x":"v"})"));
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.payload, R"({"b":1,"a":"v"})");

  c.body = fails;
  a = run_command(c, parse(R"({"x":"v"})"));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.payload, "그대로 보일 글");

  c.body = throws_runtime;
  a = run_command(c, parse(R"({"x":"v"})"));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.payload, "명령 sample_cmd 실행 중 오류: boom");

  c.body = throws_other;
  a = run_command(c, parse(R"({"x":"v"})"));
  EXPECT_EQ(a.payload, "명령 sample_cmd 실행 중 알 수 없는 오류");

  // The body never runs on arguments that do not decode.
  a = run_command(c, parse(R"({})"));
  EXPECT_EQ(a.payload, "명령 sample_cmd: 인자 x 없음");
}
