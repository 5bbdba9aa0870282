// Token use and cost: the agents' token reports as Tokens, the price table,
// and the booking of one message into a session, a turn and the sums.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "digest/digest.h"

namespace kelto {

// Claude Code's `usage` object of a message. Each count is used only when it
// is a JSON integer from 0 to 2^64-1; anything else counts as 0. The two
// cache-write counts always add up to `cache_creation_input_tokens`.
Tokens parse_claude_tokens(simdjson::dom::element usage);

// A Codex token usage object (`total_token_usage`, `last_token_usage`): cached
// input is taken out of the input count.
Tokens parse_codex_tokens(simdjson::dom::element usage);

// Books one message of model `model` at moment `t` (ms) into the session's
// usage and into the turn that was open at that moment. `offset_seconds` is
// the UTC offset for the cost-per-local-hour table.
void add_message_usage(SessionDigest& s, uint64_t t, std::string_view model, const Tokens& k, int64_t offset_seconds);

// The local hour (0 to 23) of moment `t` (ms) at a UTC offset: the slot of
// the per-hour tables, which wrap by time of day whatever the date.
size_t local_hour(uint64_t t, int64_t offset_seconds);

// Adds `source` into `target`, models and hours included.
void add_usage(Usage& target, const Usage& source);

// US dollars per million tokens, in the order of the Tokens counts.
struct PriceRow {
  std::string_view name;  // lower case
  double input;
  double output;
  double cache_read;
  double cache_write_5m;
  double cache_write_1h;
};

// Rows matched by equality against normalize_model_name.
std::span<const PriceRow> exact_prices();
// Rows matched by model_prefix_matches; the longest name wins, and of equally
// long names the later row.
std::span<const PriceRow> prefix_prices();

// The price of `k` tokens of model `name`, or none when the model has no row.
std::optional<double> model_cost(std::string_view name, const Tokens& k);

// Trimmed, lower-cased, and cut before the first `[` when it ends with `]`
// (a context-size tag such as "[1m]").
std::string normalize_model_name(std::string_view name);

// `model` (lower case) is `row`, or `row` followed by `-` or `[`.
bool model_prefix_matches(std::string_view model, std::string_view row);

}  // namespace kelto
