#include "commands/dispatch.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "commands/bodies.h"
#include "shared/allocator.h"
#include "shared/json.h"
#include "shared/text.h"

namespace kelto::commands {

namespace {

using A = ArgType;
using L = TextLimit;
constexpr Runs Q = Runs::quick;
constexpr Runs P = Runs::pool;

// Every command the page may call. A later body replaces its nullptr here.
const std::vector<Command> TABLE{
    {"board_now", P, {}, board_now},
    {"ack_session", P, {{"agent", A::text, L::agent}, {"session", A::text, L::id}}, ack_session},
    {"session_tail", P, {{"log", A::text, L::path}}, session_tail},
    {"waiting", P, {}, waiting},
    {"last_events", P, {}, last_events},
    {"usage_report", P, {{"days", A::unsigned_int}, {"end", A::opt_text, L::word}}, usage_report, true},
    {"usage_limits", P, {}, usage_limits},
    {"day_report", P, {{"date", A::text, L::word}, {"mode", A::text, L::word}}, nullptr, false, day_report},
    {"week_report", P, {{"date", A::text, L::word}, {"mode", A::text, L::word}}, nullptr, false, week_report},
    {"month_report", P, {{"date", A::text, L::word}, {"mode", A::text, L::word}}, nullptr, false, month_report},
    {"list_reports", P, {}, list_reports},
    {"running_reports", P, {}, running_reports},
    {"backfill", P, {{"days", A::unsigned_int}}, backfill, true},
    {"open_items", P, {}, open_items},
    {"close_open_item", P, {{"id", A::text, L::id}}, close_open_item},
    {"export_markdown", P, {{"kind", A::text, L::word}, {"date", A::text, L::word}}, export_markdown},
    {"export_pdf", P, {{"kind", A::text, L::word}, {"date", A::text, L::word}}, export_pdf},
    {"projects", P, {}, projects},
    {"project_days", P, {{"root", A::text, L::path}, {"root_bytes", A::opt_text, L::path}}, project_days},
    {"projects_health", P, {}, projects_health},
    {"classify_blockers", P, {}, classify_blockers},
    {"suggestions", P, {}, suggestions},
    {"make_suggestions", P, {}, make_suggestions},
    {"set_suggestion_status", P, {{"id", A::text, L::id}, {"status", A::text, L::word}}, set_suggestion_status},
    {"get_settings", P, {}, get_settings},
    {"save_settings",
     P,
     {{"provider", A::text, L::word},
      {"model", A::text, L::name},
      {"codexModel", A::opt_text, L::name},
      {"autoSummaryAt", A::opt_text, L::word}},
     save_settings},
    {"save_usage_settings", P, {{"monthlyBudget", A::opt_number}, {"showCost", A::boolean}}, save_usage_settings},
    {"save_analytics", P, {{"on", A::boolean}}, save_analytics},
    {"save_notify", P, {{"notify", A::boolean}, {"open", A::text, L::word}}, save_notify},
    {"save_excluded", P, {{"list", A::texts, L::path}}, save_excluded},
    {"finish_onboarding", P, {}, finish_onboarding},
    {"set_hooks", P, {{"installThem", A::boolean}, {"agent", A::opt_text, L::word}}, set_hooks},
    {"set_statusline", P, {{"on", A::boolean}, {"showLine", A::boolean}}, set_statusline},
    {"set_project_statusline", P, {{"roots", A::texts, L::listed}, {"on", A::boolean}}, set_project_statusline},
    {"environment", P, {}, environment},
    {"codex_models", P, {}, codex_models},
    {"test_notification", Q, {}, test_notification},
    {"open_notification_settings", Q, {}, open_notification_settings},
    {"mirror_vaults", P, {}, mirror_vaults},
    {"save_mirror",
     P,
     {{"dir", A::opt_text, L::path},
      {"vault", A::opt_text, L::id},
      {"daily", A::text, L::name},
      {"weekly", A::text, L::name},
      {"monthly", A::text, L::name},
      {"notify", A::boolean}},
     save_mirror},
    {"resave_mirror", P, {}, resave_mirror},
    {"open_mirror_dir", P, {}, open_mirror_dir},
    {"open_vault", P, {}, open_vault},
    {"today", Q, {}, today},
    {"open_main", Q, {{"screen", A::opt_text, L::word}}, open_main},
    {"reveal", Q, {{"path", A::text, L::free}}, reveal},
    {"open_download", Q, {}, open_download},
};

std::string_view expected_form(ArgType t) {
  switch (t) {
    case A::text: return "문자열";
    case A::opt_text: return "문자열 또는 null";
    case A::boolean: return "true 또는 false";
    case A::opt_boolean: return "true, false 또는 null";
    case A::texts: return "문자열 목록";
    case A::unsigned_int: return "0 이상의 정수";
    case A::opt_number: return "숫자 또는 null";
  }
  return "";
}

constexpr std::string_view WRITTEN_NUMBER = "\x01kelto:number:";

// A number too large for a double (1e400) as the parse keeps it: a marked
// string holding the number as the page wrote it.
bool is_written_number(const Json& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  return s.size() > WRITTEN_NUMBER.size() && s.compare(0, WRITTEN_NUMBER.size(), WRITTEN_NUMBER) == 0;
}

bool is_text(const Json& v) { return v.is_string() && !is_written_number(v); }

bool fits(ArgType t, const Json& v) {
  switch (t) {
    case A::text: return is_text(v);
    case A::opt_text: return is_text(v) || v.is_null();
    case A::boolean: return v.is_boolean();
    case A::opt_boolean: return v.is_boolean() || v.is_null();
    case A::texts:
      if (!v.is_array()) return false;
      for (const auto& e : v)
        if (!is_text(e)) return false;
      return true;
    case A::unsigned_int: return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
    case A::opt_number: return v.is_number() || v.is_null() || is_written_number(v);
  }
  return false;
}

bool optional_arg(ArgType t) { return t == A::opt_text || t == A::opt_number || t == A::opt_boolean; }

// A refused value as the page wrote it: compact JSON, with a number too
// large for a double shown in its own digits rather than as null.
std::string shown_value(const Json& v) {
  std::string dumped = json::dump_compact(v);
  // The marker's first byte is a control character, which the dump always
  // writes as this escape; a page's own text can never put it there raw.
  const std::string mark = "\"\\u0001" + std::string(WRITTEN_NUMBER.substr(1));
  std::string out;
  size_t at = 0;
  for (;;) {
    size_t found = dumped.find(mark, at);
    if (found == std::string::npos) break;
    size_t end = dumped.find('"', found + mark.size());
    if (end == std::string::npos) break;
    out.append(dumped, at, found - at);
    out.append(dumped, found + mark.size(), end - found - mark.size());
    at = end + 1;
  }
  out.append(dumped, at, std::string::npos);
  return out;
}

size_t max_bytes(TextLimit limit) {
  switch (limit) {
    case L::free: return kFreeTextBytes;
    case L::word: return 64;
    case L::agent: return 64;
    case L::id: return 256;
    case L::name: return 255;
    case L::path:
    case L::listed: return PATH_MAX - 1;
  }
  return 0;
}

bool nul_refused(TextLimit limit) { return limit != L::free && limit != L::listed; }

// What `text` (an entry of a list: `entry`) holds that `limit` does not
// allow, as the end of a refusal after "인자 {key}".
std::optional<std::string> over_limit(TextLimit limit, const std::string& text, bool entry) {
  if (limit == L::agent) {
    if (text == "claude" || text == "codex") return std::nullopt;
    return fmt::format("의 값은 claude 또는 codex, 받은 값 {}", text::clip_chars(json::dump_compact(Json(text)), 40));
  }
  if (text.size() > max_bytes(limit))
    return fmt::format("의 {}길이는 최대 {}바이트, 받은 값 {}바이트", entry ? "항목 " : "", max_bytes(limit), text.size());
  if (nul_refused(limit) && text.find('\0') != std::string::npos)
    return entry ? "의 항목에 NUL 문자가 있습니다" : "에 NUL 문자가 있습니다";
  return std::nullopt;
}

std::optional<std::string> over_limit(const ArgSpec& a, const Json& v) {
  if (is_text(v)) return over_limit(a.limit, v.get_ref<const std::string&>(), false);
  if (a.type != A::texts) return std::nullopt;
  if (v.size() > kMaxListTexts) return fmt::format("의 항목은 최대 {}개, 받은 값 {}개", kMaxListTexts, v.size());
  size_t total = 0;
  for (const Json& e : v) {
    if (auto bad = over_limit(a.limit, e.get_ref<const std::string&>(), true)) return bad;
    total += e.get_ref<const std::string&>().size();
  }
  if (total > kMaxListBytes) return fmt::format("의 항목 길이 합은 최대 {}바이트, 받은 값 {}바이트", kMaxListBytes, total);
  return std::nullopt;
}

Status check_args(std::string_view word, std::string_view name, const std::vector<ArgSpec>& specs, const Json& args) {
  for (const auto& a : specs) {
    const Json* v = json::member(args, a.key);
    if (!v) {
      if (optional_arg(a.type)) continue;
      return err(fmt::format("{} {}: 인자 {} 없음", word, name, a.key));
    }
    if (!fits(a.type, *v)) {
      std::string got = text::clip_chars(shown_value(*v), 40);
      return err(fmt::format("{} {}: 인자 {}의 형식은 {}, 받은 값 {}", word, name, a.key, expected_form(a.type), got));
    }
    if (auto bad = over_limit(a, *v)) return err(fmt::format("{} {}: 인자 {}{}", word, name, a.key, *bad));
  }
  return {};
}

}  // namespace

const std::vector<Command>& command_table() { return TABLE; }

const Command* find_command(std::string_view name) {
  for (const auto& c : TABLE)
    if (c.name == name) return &c;
  return nullptr;
}

Status decode_args(const Command& cmd, const Json& args) { return check_args("명령", cmd.name, cmd.args, args); }

Status decode_call_args(std::string_view call, const std::vector<ArgSpec>& specs, const Json& args) {
  return check_args("호출", call, specs, args);
}

Answer reject(std::string text) { return Answer{false, std::move(text)}; }

namespace {

// Nesting in the argument text, outside strings, deeper than `limit`. Walked
// once over the text before anything parses it, so no later step (the
// parse, a type check, the dump in a refusal) recurses further than that.
bool nested_deeper_than(std::string_view t, int limit) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// The argument text with every number too large for a double (1e400)
// written as a marked string holding its digits, or nothing when it has
// none. The parser refuses such numbers outright; a command must see them
// as infinite and refuse them with its own check, never take them for a
// missing value, and a refusal shows them as the page wrote them.
std::optional<std::string> mark_overflowing_numbers(std::string_view t) {
  std::string out;
  bool found = false;
  size_t i = 0, copied = 0;
  while (i < t.size()) {
    char c = t[i];
    if (c == '"') {
      for (++i; i < t.size() && t[i] != '"'; ++i)
        if (t[i] == '\\') ++i;
      ++i;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < t.size() && (std::isdigit(static_cast<unsigned char>(t[i])) || std::strchr("+-.eE", t[i]))) ++i;
    std::string token(t.substr(start, i - start));
    double v = std::strtod(token.c_str(), nullptr);
    if (std::isfinite(v)) continue;
    found = true;
    out.append(t.substr(copied, start - copied));
    out += json::dump_compact(Json(std::string(WRITTEN_NUMBER) + token));
    copied = i;
  }
  if (!found) return std::nullopt;
  out.append(t.substr(copied));
  return out;
}

// Written numbers become the infinite doubles a body sees.
void settle_written_numbers(Json& v) {
  if (is_written_number(v)) {
    v = (v.get_ref<const std::string&>()[WRITTEN_NUMBER.size()] == '-' ? -1.0 : 1.0) *
        std::numeric_limits<double>::infinity();
    return;
  }
  if (v.is_structured())
    for (auto& e : v) settle_written_numbers(e);
}

constexpr std::string_view TOO_LONG_HEAD = "인자 텍스트의 길이는 최대 ";

// The parse of a call's argument text, numbers too large for a double kept
// as written (see mark_overflowing_numbers): one parse of the marked text,
// which is the text itself when it holds no such number.
Result<Json> parse_keeping_written_numbers(std::string_view args_json, size_t max_bytes) {
  if (text::trim(args_json).empty()) return Json::object();
  if (nested_deeper_than(args_json, MAX_ARG_DEPTH)) return err(std::string(TOO_DEEP));
  if (args_json.size() > max_bytes) return err(too_long_text(args_json.size(), max_bytes));
  auto marked = mark_overflowing_numbers(args_json);
  if (!marked) return json::parse_ordered(args_json);
  auto parsed = json::parse_ordered(*marked);
  // A fault is told where the page's own text has it.
  if (!parsed) return json::parse_ordered(args_json);
  return parsed;
}

Answer run_checked(const Command& cmd, const Json& args) {
  if (!cmd.body && !cmd.text_body) return reject(fmt::format("아직 만들어지지 않은 명령입니다: {}", cmd.name));
  // Outlives the body's result, so that is freed (and given back) too.
  std::optional<allocator::HeavyJob> heavy;
  if (cmd.heavy) heavy.emplace();
  try {
    if (cmd.text_body) {
      auto text = cmd.text_body(args);
      if (!text) return reject(text.error());
      return Answer{true, std::move(*text)};
    }
    auto r = cmd.body(args);
    if (!r) return reject(r.error());
    return Answer{true, json::dump_compact(*r)};
  } catch (const std::exception& e) {
    return reject(fmt::format("명령 {} 실행 중 오류: {}", cmd.name, e.what()));
  } catch (...) {
    return reject(fmt::format("명령 {} 실행 중 알 수 없는 오류", cmd.name));
  }
}

}  // namespace

Answer run_command(const Command& cmd, const Json& args) {
  if (auto d = decode_args(cmd, args); !d) return reject(d.error());
  return run_checked(cmd, args);
}

Answer dispatch(std::string_view name, const Json& args) {
  const Command* cmd = find_command(name);
  if (!cmd) return reject(fmt::format("알 수 없는 명령입니다: {}", text::clip_chars(std::string(name), 60)));
  if (!args.is_object()) return reject(fmt::format("명령 {}: 인자가 JSON 객체가 아닙니다", cmd->name));
  return run_command(*cmd, args);
}

std::string too_long_text(size_t bytes, size_t max_bytes) {
  return fmt::format("{}{}바이트, 받은 값 {}바이트", TOO_LONG_HEAD, max_bytes, bytes);
}

bool refused_before_parse(const std::string& error) {
  return error == TOO_DEEP || text::starts_with(error, TOO_LONG_HEAD);
}

Result<Json> parse_call_args_as_written(std::string_view args_json, size_t max_bytes) {
  return parse_keeping_written_numbers(args_json, max_bytes);
}

Result<Json> parse_call_args(std::string_view args_json, size_t max_bytes) {
  auto args = parse_keeping_written_numbers(args_json, max_bytes);
  if (args) settle_written_numbers(*args);
  return args;
}

Answer dispatch_text(std::string_view name, std::string_view args_json) {
  const Command* cmd = find_command(name);
  if (!cmd) return reject(fmt::format("알 수 없는 명령입니다: {}", text::clip_chars(std::string(name), 60)));
  auto args = parse_keeping_written_numbers(args_json,
                                            cmd->runs == Runs::quick ? kMaxQuickArgsTextBytes : kMaxArgsTextBytes);
  if (!args && refused_before_parse(args.error())) return reject(fmt::format("명령 {}: {}", cmd->name, args.error()));
  if (!args || !args->is_object()) return reject(fmt::format("명령 {}: 인자가 JSON 객체가 아닙니다", cmd->name));
  // Checked while the big numbers still read as written, so a refusal
  // shows them that way; the body sees them infinite.
  if (auto d = decode_args(*cmd, *args); !d) return reject(d.error());
  settle_written_numbers(*args);
  return run_checked(*cmd, *args);
}

std::string arg_text(const Json& args, std::string_view key) {
  const Json* v = json::member(args, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::optional<std::string> arg_opt_text(const Json& args, std::string_view key) {
  const Json* v = json::member(args, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

bool arg_bool(const Json& args, std::string_view key) {
  const Json* v = json::member(args, key);
  return v && v->is_boolean() && v->get<bool>();
}

std::vector<std::string> arg_texts(const Json& args, std::string_view key) {
  std::vector<std::string> out;
  const Json* v = json::member(args, key);
  if (!v || !v->is_array()) return out;
  for (const auto& e : *v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

uint64_t arg_unsigned(const Json& args, std::string_view key) {
  const Json* v = json::member(args, key);
  return v ? json::as_u64(*v).value_or(0) : 0;
}

std::optional<double> arg_opt_number(const Json& args, std::string_view key) {
  const Json* v = json::member(args, key);
  if (!v) return std::nullopt;
  return json::as_number(*v);
}

}  // namespace kelto::commands
