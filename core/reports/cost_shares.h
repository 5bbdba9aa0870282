// A session's requests brought to the session's own figures when they
// cannot be priced again one by one: plain arithmetic over what they hold.
#pragma once

#include <cstdint>
#include <vector>

#include "digest/digest.h"

namespace kelto {

// Two amounts of dollars that differ by no more than rounding does.
bool near_amount(double a, double b);

// What a session's requests hold together.
struct RequestSums {
  Tokens tokens;
  double cost = 0;
  uint64_t unpriced = 0;
};
RequestSums requests_sum(const SessionDigest& s);

// Requests brought to their session's cost by one factor, the session's
// cost over theirs; only where they hold exactly its tokens and unpriced
// ones. True when they changed.
bool scale_requests(SessionDigest& s);

// Shares of `total` in proportion to `weights` (whose sum is not 0), in
// whole numbers that add up to it.
std::vector<uint64_t> shares_of(uint64_t total, const std::vector<uint64_t>& weights);

// Requests brought to their session's cost and unpriced tokens after a
// model gained or lost its price, each by what its own model says of it
// now. True when they changed.
bool reconcile_requests(SessionDigest& s);

}  // namespace kelto
