// The command interface between the page and the native side: the table of
// every command by name, the decoding of their arguments and their answers.
// Qt-free, so the whole interface runs headless in tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/result.h"

namespace kelto::commands {

using Json = nlohmann::ordered_json;

// Quick commands are answered at once on the thread that delivers the call
// (the GUI thread); pool commands run on the worker pool.
enum class Runs { quick, pool };

enum class ArgType {
  text,          // a string
  opt_text,      // a string, null or left out
  boolean,       // true or false
  opt_boolean,   // true, false, null or left out (desktop calls only)
  texts,         // an array of strings, may be empty
  unsigned_int,  // a non-negative whole number
  opt_number,    // a number, null or left out
};

// What a text argument (or each text of a list) may hold, checked with its
// type before the body runs: the page is outside input, and a text of
// megabytes stored once slows every later command that reads it.
enum class TextLimit {
  free,     // at most kFreeTextBytes; the body judges the rest
  word,     // at most 64 bytes, no NUL: a date, time, mode, kind, status, screen
  agent,    // "claude" or "codex"
  id,       // at most 256 bytes, no NUL: a session, item, suggestion or vault id
  name,     // at most 255 bytes, no NUL: a model name, a note-name pattern
  path,     // at most PATH_MAX - 1 bytes, no NUL
  listed,   // at most PATH_MAX - 1 bytes; the body refuses a NUL, naming the entry
};

inline constexpr size_t kFreeTextBytes = 64 << 10;
// How many texts a list argument may hold.
inline constexpr size_t kMaxListTexts = 1000;
// The bytes all the texts of one list may hold together. Lists are folders
// (excluded folders, project roots): hundreds of them at an ordinary length
// fit; a thousand paths of PATH_MAX bytes, stored once, slowed every hook
// event and every settings answer after.
inline constexpr size_t kMaxListBytes = 256 << 10;

// The longest argument text a call may send, refused before anything parses
// it. The largest a command takes is a list at kMaxListBytes or a free text,
// each a few times over in escapes; no command needs more. Quick commands
// and desktop calls are parsed on the GUI thread, and take no more than a
// free text: anything longer would stall the window.
inline constexpr size_t kMaxArgsTextBytes = 2 << 20;
inline constexpr size_t kMaxQuickArgsTextBytes = 128 << 10;

struct ArgSpec {
  std::string_view key;
  ArgType type;
  TextLimit limit = TextLimit::free;
};

// A body gets the argument object after every declared argument decoded.
using Body = Result<Json> (*)(const Json& args);
// A body whose answer is already its compact JSON text: a big record (a
// day report of thousands of requests) written straight to its bytes, with
// no tree built only to be dumped.
using TextBody = Result<std::string> (*)(const Json& args);

struct Command {
  std::string_view name;
  Runs runs;
  std::vector<ArgSpec> args;
  // nullptr (and no text_body): the command is known but its work is not
  // built yet.
  Body body;
  // The work may touch much memory (many days of transcripts or reports):
  // what it freed is given back to the system when it ends.
  bool heavy = false;
  TextBody text_body = nullptr;
};

// All commands, in the order of the interface's table.
const std::vector<Command>& command_table();

// Exact, case-sensitive match; nullptr for any other name.
const Command* find_command(std::string_view name);

// Checks the declared arguments in order; the first failure names the
// command and the key.
Status decode_args(const Command& cmd, const Json& args);

// The same check for a desktop call's arguments ("호출 {call}: ...").
Status decode_call_args(std::string_view call, const std::vector<ArgSpec>& specs, const Json& args);

// No command takes arguments nested more than a few levels; text nested
// deeper is refused before it is parsed, so nothing walks it.
inline constexpr int MAX_ARG_DEPTH = 32;
inline constexpr std::string_view TOO_DEEP = "인자가 너무 깊게 겹쳐 있습니다";

// One answer: ok with the compact JSON text of the value, or the plain
// rejection text that the page shows unchanged.
struct Answer {
  bool ok = false;
  std::string payload;
};

Answer reject(std::string text);

// Decodes, runs the body and turns a fault inside it into a rejection.
Answer run_command(const Command& cmd, const Json& args);

// The whole path for a name and an argument text from the page: an unknown
// name, arguments that are not a JSON object, or a command not built yet
// are rejected with a clear text.
Answer dispatch(std::string_view name, const Json& args);
Answer dispatch_text(std::string_view name, std::string_view args_json);

// The argument object of a call as the page sent it: empty text counts as
// an empty object; text nested deeper than MAX_ARG_DEPTH fails with
// TOO_DEEP, text longer than `max_bytes` with too_long_text's words; a
// number too large for a double reads as infinite.
Result<Json> parse_call_args(std::string_view args_json, size_t max_bytes = kMaxArgsTextBytes);

// The same, with each number too large for a double kept as the page wrote
// it, for the argument checks (decode_args, decode_call_args) to show in a
// refusal; to anything else such a number is neither a number nor a text.
Result<Json> parse_call_args_as_written(std::string_view args_json, size_t max_bytes = kMaxArgsTextBytes);

// The refusal of an argument text of `bytes` bytes, past `max_bytes`.
std::string too_long_text(size_t bytes, size_t max_bytes);
// Whether a parse_call_args failure is one of the refusals above (too deep,
// too long), said as it is, rather than a text that is no JSON object.
bool refused_before_parse(const std::string& error);

// Typed readers for bodies; the arguments were checked by `decode_args`
// before the body runs.
std::string arg_text(const Json& args, std::string_view key);
std::optional<std::string> arg_opt_text(const Json& args, std::string_view key);
bool arg_bool(const Json& args, std::string_view key);
std::vector<std::string> arg_texts(const Json& args, std::string_view key);
uint64_t arg_unsigned(const Json& args, std::string_view key);
std::optional<double> arg_opt_number(const Json& args, std::string_view key);

}  // namespace kelto::commands
