// JSON objects of many members from outside: a page call and an agent's
// answer carrying an object of 1 MB of short keys (about 100,000 members).
//
// Baseline, in the same run: the same call or answer carrying a 1 MB string
// in the object's place, the cheapest shape of the same size. Goal: the
// object within 3x of the string, through
//   - the page's argument path (dispatch_text: bound, parse, checks; the
//     call is refused by its first check, so no body runs),
//   - the agent-answer path (read_claude_output: claude's envelope read
//     leniently, with the object as an extra member; and the answer text
//     inside it read strictly, with the object as an extra member there).
// A reader whose cost grows with the square of an object's members took
// seconds here (minutes at 3 MB).
#include <chrono>
#include <cstdio>
#include <string>

#include "commands/dispatch.h"
#include "report_corpus.h"
#include "reports/runner.h"
#include "shared/json.h"

using namespace kelto;

namespace {

// Passes up to `passes`, fewer when one pass is slow (a quadratic reader
// takes seconds a pass): the median of what ran.
template <class F>
double median_ms(F f, int passes = 7) {
  std::vector<double> out;
  double spent = 0;
  while (static_cast<int>(out.size()) < passes && (out.empty() || spent < 10000)) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    out.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    spent += out.back();
  }
  return bench::median(out);
}

// {"a0":0,"a1":0,...} of at least `bytes` bytes.
std::string many_members(size_t bytes) {
  std::string out = "{";
  for (size_t i = 0; out.size() < bytes; ++i) {
    if (i) out += ',';
    out += "\"a" + std::to_string(i) + "\":0";
  }
  return out + "}";
}

std::string long_string(size_t bytes) { return "\"" + std::string(bytes - 2, 'a') + "\""; }

void report(const char* what, double object_ms, double string_ms) {
  std::printf("  %-44s object %9.2f ms, string %7.2f ms: %6.2fx\n", what, object_ms, string_ms,
              object_ms / string_ms);
}

}  // namespace

int main() {
  const size_t bytes = 1 << 20;
  const std::string object = many_members(bytes);
  const std::string string = long_string(object.size());
  size_t members = 0;
  for (char c : object) members += c == ':';
  std::printf("an object of %zu members (%zu bytes) against a string of as many bytes\n", members, object.size());
  size_t sink = 0;

  // The page: a pool command refused by its first argument check.
  auto call = [](const std::string& extra) {
    return R"({"agent":"nobody","session":"s","extra":)" + extra + "}";
  };
  const std::string call_object = call(object), call_string = call(string);
  const auto answer = commands::dispatch_text("ack_session", call_object);
  if (answer.ok || answer.payload.find("claude 또는 codex") == std::string::npos) {
    std::fprintf(stderr, "ack_session: %s\n", answer.payload.c_str());
    return 1;
  }
  report("page call (dispatch_text ack_session)",
         median_ms([&] { sink += commands::dispatch_text("ack_session", call_object).payload.size(); }),
         median_ms([&] { sink += commands::dispatch_text("ack_session", call_string).payload.size(); }));

  // The agent: claude's envelope with an extra member, and the answer text
  // inside it with one.
  auto envelope = [](const std::string& extra, const std::string& result) {
    return R"({"type":"result","is_error":false,"extra":)" + extra + R"(,"result":)" +
           json::dump_compact(json::Json(result)) + "}";
  };
  const std::string small = R"({"headline":"h"})";
  const std::string env_object = envelope(object, small), env_string = envelope(string, small);
  const std::string in_object = envelope("0", R"({"headline":"h","extra":)" + object + "}");
  const std::string in_string = envelope("0", R"({"headline":"h","extra":)" + string + "}");
  for (const std::string* t : {&env_object, &in_object}) {
    auto read = read_claude_output(*t, "");
    if (!read) {
      std::fprintf(stderr, "read_claude_output: %s\n", read.error().c_str());
      return 1;
    }
  }
  report("agent envelope (read_claude_output)",
         median_ms([&] { sink += read_claude_output(env_object, "")->size(); }),
         median_ms([&] { sink += read_claude_output(env_string, "")->size(); }));
  report("agent answer text (read_claude_output, strict)",
         median_ms([&] { sink += read_claude_output(in_object, "")->size(); }),
         median_ms([&] { sink += read_claude_output(in_string, "")->size(); }));

  // The case that matters most: `today`, a quick command parsed on the GUI
  // thread, sent with 1.3 MB of members, refused before any parse.
  const std::string today = many_members(1300 << 10);
  const double today_ms = median_ms([&] { sink += commands::dispatch_text("today", today).payload.size(); });
  std::printf("  today with %zu KB of members: %.2f ms (%s)\n", today.size() >> 10, today_ms,
              commands::dispatch_text("today", today).payload.c_str());
  return sink == 0;
}
