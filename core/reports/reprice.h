// Stored token use priced again with the current price table, its hours and
// requests kept true where they can be known.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "digest/digest.h"

namespace kelto {

class FreshDay;

// What pricing a use again with the current table does: the new cost of each
// model (in the order of `by_model`), and the one factor every priced model's
// cost changed by, when there is one.
struct Repricing {
  bool changed = false;
  std::vector<std::optional<double>> priced;
  std::optional<double> factor;
  // Every model has a price now exactly when it had one before: the use's
  // new cost over its old one then says how its cost moved.
  bool states_kept = true;
};

Repricing plan_reprice(const Usage& u);

// Whether a use of the day is off the current price table, or has hours an
// earlier repricing emptied.
bool reprice_due(const DayDigest& d);

// Prices every use of the day again (sessions and temporary folders first,
// then the sums of theirs), each session's requests with it. `fresh`, built
// only when costs moved by more than one factor, gives each message's hour
// and request where it still holds the same use. True when anything changed.
bool reprice_day(DayDigest& d, int64_t offset_seconds, FreshDay* fresh);

}  // namespace kelto
