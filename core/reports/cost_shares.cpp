// Requests brought to their session's figures.

#include "reports/cost_shares.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "digest/usage.h"

namespace kelto {

bool near_amount(double a, double b) { return std::fabs(a - b) <= 1e-9 * std::max(1.0, std::fabs(b)); }

RequestSums requests_sum(const SessionDigest& s) {
  RequestSums sum;
  for (const Turn& t : s.turns) {
    sum.tokens.add(t.tokens);
    add_amount(sum.cost, t.cost);
    sum.unpriced = saturating_add(sum.unpriced, t.unpriced);
  }
  return sum;
}

// Requests that cannot be priced one by one, brought to their session's
// cost: scaled by one factor, the session's cost over theirs (its new over
// its old cost after a price change). Only where they hold exactly the
// session's tokens and the same unpriced ones, so that the change is a
// change of price and not of what they hold.
bool scale_requests(SessionDigest& s) {
  const auto [tokens, cost, unpriced] = requests_sum(s);
  if (!(tokens == s.usage.tokens) || unpriced != s.usage.unpriced || cost <= 0) return false;
  if (near_amount(cost, s.usage.cost)) return false;
  const double factor = s.usage.cost / cost;
  for (Turn& t : s.turns) t.cost *= factor;
  return true;
}

// Shares of `total` in proportion to `weights` (whose sum is not 0), in
// whole numbers that add up to it: the largest remainders take the rest,
// the earliest first on a tie.
std::vector<uint64_t> shares_of(uint64_t total, const std::vector<uint64_t>& weights) {
  __extension__ typedef unsigned __int128 u128;
  u128 sum = 0;
  for (uint64_t w : weights) sum += w;
  std::vector<uint64_t> out(weights.size(), 0);
  std::vector<std::pair<u128, size_t>> rest;
  uint64_t given = 0;
  for (size_t i = 0; i < weights.size(); ++i) {
    const u128 x = static_cast<u128>(total) * weights[i];
    out[i] = static_cast<uint64_t>(x / sum);
    given += out[i];
    rest.emplace_back(x % sum, i);
  }
  std::stable_sort(rest.begin(), rest.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (size_t k = 0; given < total && k < rest.size(); ++k, ++given) ++out[rest[k].second];
  return out;
}

// Requests that neither a recount nor their own models can price, brought
// to their session's cost and unpriced tokens after a model gained or lost
// its price (one factor cannot do that): each request's share follows what
// its own model, priced now, says of it, else its tokens. The day's
// requests then add up to its figures again, though which request of a
// session spent what is an estimate.
bool reconcile_requests(SessionDigest& s) {
  if (s.turns.empty()) return false;
  const auto [tokens, cost, unpriced] = requests_sum(s);
  if (!(tokens == s.usage.tokens)) return false;
  if (near_amount(cost, s.usage.cost) && unpriced == s.usage.unpriced) return false;
  // What each request's own model says now.
  std::vector<double> priced(s.turns.size(), 0.0);
  std::vector<uint64_t> unpriced_now(s.turns.size(), 0), sizes(s.turns.size(), 0);
  double priced_sum = 0;
  uint64_t unpriced_sum = 0;
  for (size_t i = 0; i < s.turns.size(); ++i) {
    const Turn& t = s.turns[i];
    sizes[i] = t.tokens.total();
    std::optional<double> now = t.model ? model_cost(*t.model, t.tokens) : std::nullopt;
    if (!t.model) {
      priced[i] = t.cost;
      unpriced_now[i] = t.unpriced;
    } else if (now) {
      priced[i] = *now;
    } else {
      unpriced_now[i] = sizes[i];
    }
    add_amount(priced_sum, priced[i]);
    unpriced_sum = saturating_add(unpriced_sum, unpriced_now[i]);
  }
  const uint64_t all = tokens.total();
  for (size_t i = 0; i < s.turns.size(); ++i) {
    Turn& t = s.turns[i];
    if (priced_sum > 0)
      t.cost = s.usage.cost * (priced[i] / priced_sum);
    else
      t.cost = all == 0 ? 0.0 : s.usage.cost * (static_cast<double>(sizes[i]) / static_cast<double>(all));
  }
  // Within each request's tokens: shares of what its model leaves unpriced
  // while that is enough, else of every token.
  const bool by_model = unpriced_sum >= s.usage.unpriced && unpriced_sum > 0;
  if (all > 0 || by_model) {
    std::vector<uint64_t> shares = shares_of(s.usage.unpriced, by_model ? unpriced_now : sizes);
    for (size_t i = 0; i < s.turns.size(); ++i) s.turns[i].unpriced = shares[i];
  }
  return true;
}

}  // namespace kelto
