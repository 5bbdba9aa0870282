// The digest records' arithmetic, and their readers and writers from their
// tables (digest/digest_members.h).

#include <algorithm>
#include <cmath>
#include <limits>

#include "digest/digest.h"
#include "digest/digest_members.h"

namespace kelto {

// A sum that is not finite is clamped to the largest double of its sign. For example, max + max =
// +inf gives max, and -max + -max gives -max. A NaN is not below 0, so it also becomes +max.
void add_amount(double& total, double amount) {
  double r = total + amount;
  if (!std::isfinite(r)) r = r < 0 ? -std::numeric_limits<double>::max() : std::numeric_limits<double>::max();
  total = r;
}

// Each addition goes through saturating_add rather than +, one field at a time.
uint64_t Tokens::total() const {
  uint64_t n = saturating_add(input, output);
  n = saturating_add(n, cache_read);
  n = saturating_add(n, cache_write_5m);
  return saturating_add(n, cache_write_1h);
}

// Field by field, each through saturating_add, so that no counter wraps.
void Tokens::add(const Tokens& o) {
  input = saturating_add(input, o.input);
  output = saturating_add(output, o.output);
  cache_read = saturating_add(cache_read, o.cache_read);
  cache_write_5m = saturating_add(cache_write_5m, o.cache_write_5m);
  cache_write_1h = saturating_add(cache_write_1h, o.cache_write_1h);
}

using json::Json;

// Each reader hands the value to json::record_of for its type; a Result carries either the record
// or the failure.
Result<Tokens> read_tokens(const Json& v) { return json::record_of<Tokens>(v); }
Result<ModelUsage> read_model_usage(const Json& v) { return json::record_of<ModelUsage>(v); }
Result<Usage> read_usage(const Json& v) { return json::record_of<Usage>(v); }
Result<Commit> read_commit(const Json& v) { return json::record_of<Commit>(v); }
Result<Metrics> read_metrics(const Json& v) { return json::record_of<Metrics>(v); }
Result<Turn> read_turn(const Json& v) { return json::record_of<Turn>(v); }
Result<SessionDigest> read_session_digest(const Json& v) { return json::record_of<SessionDigest>(v); }
Result<DayDigest> read_day_digest(const Json& v) { return json::record_of<DayDigest>(v); }

// Each writer builds a whole Json tree of the record with json::tree_of.
Json write_model_usage(const ModelUsage& m) { return json::tree_of(m); }
Json write_usage(const Usage& u) { return json::tree_of(u); }
Json write_commit(const Commit& c) { return json::tree_of(c); }
Json write_metrics(const Metrics& m) { return json::tree_of(m); }
Json write_turn(const Turn& t) { return json::tree_of(t); }
Json write_session_digest(const SessionDigest& s) { return json::tree_of(s); }
Json write_project_digest(const ProjectDigest& p) { return json::tree_of(p); }
Json write_day_digest(const DayDigest& d) { return json::tree_of(d); }
// These overloads write the day's members into an output the caller already holds, rather than
// returning a tree.
void write_day_digest(json::TextOut& out, const DayDigest& d) { json::write_members(out, d); }
void write_day_digest(json::TreeOut& out, const DayDigest& d) { json::write_members(out, d); }

}  // namespace kelto
