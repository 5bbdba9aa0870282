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

// What a stored use is made of, where the day keeps it: the requests it
// holds and the uses it is the sum of (a project's sessions; the day's
// sessions and temporary-folder uses).
struct UsageParts {
  const std::vector<const Turn*>* turns = nullptr;
  const std::vector<const Usage*>* uses = nullptr;
};

// Prices a use again from its models with the current price table; true
// when it changed. Left alone when it has no models or its tokens are not
// the sum of its models'. The per-hour costs follow: scaled when every priced
// model's cost changed by one factor; else the sum of its `uses`' hours
// when they make it up exactly; else rebuilt from `turns` (already priced
// again) by the local hour each started in when they account for every
// model's tokens; else scaled by the use's new over old cost while every
// model kept its price or its lack of one; else emptied (the hours are
// unknown). Hours an earlier repricing emptied are rebuilt from the uses
// or the requests when the prices are current.
bool reprice_usage(Usage& usage, const UsageParts& parts, int64_t offset_seconds);
bool reprice_usage(Usage& usage);

}  // namespace kelto
