// Stored day reports brought up to the current rules, once per file.

#include "reports/report_upgrade.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "digest/git.h"
#include "digest/usage.h"
#include "safe_write.h"
#include "shared/time.h"

namespace kelto {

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

namespace {

// A request's use as a fresh count of its transcript gives it.
void take_usage(Turn& t, const Turn& f) {
  t.tokens = f.tokens;
  t.cost = f.cost;
  t.unpriced = f.unpriced;
  t.model = f.model;
  t.model_tokens = f.model_tokens;
}

// The day's fresh digest, built on first use and kept for the call.
class FreshDigest {
 public:
  FreshDigest(const Report& r, int64_t offset_seconds, const DayDigestBuilder& build)
      : date_(r.date), offset_(offset_seconds), build_(build) {}

  const DayDigest* get() {
    if (!value_) value_.emplace(build_(date_, offset_));
    return value_->ok() ? &value_->value() : nullptr;
  }

 private:
  std::string date_;
  int64_t offset_;
  const DayDigestBuilder& build_;
  std::optional<Result<DayDigest>> value_;
};

void backfill_from(Report& r, FreshDigest& fresh) {
  if (r.turn_files_read) return;
  const DayDigest* day = fresh.get();
  if (!day) {
    r.turn_files_read = false;
    return;
  }
  std::map<std::pair<std::string_view, uint64_t>, const Turn*> by_start;
  for (const ProjectDigest& p : day->projects)
    for (const SessionDigest& s : p.sessions)
      for (const Turn& t : s.turns) by_start.emplace(std::pair<std::string_view, uint64_t>(s.session, t.start), &t);
  uint64_t matched = 0;
  for (ProjectDigest& p : r.digest.projects)
    for (SessionDigest& s : p.sessions)
      for (Turn& t : s.turns) {
        auto it = by_start.find({s.session, t.start});
        if (it == by_start.end()) continue;
        t.files = it->second->files;
        t.root = it->second->root;
        ++matched;
      }
  r.turn_files_read = matched > 0;
}

// The fresh day's token use taken into the stored digest.
void merge_usage(DayDigest& stored, const DayDigest& fresh) {
  for (ProjectDigest& p : stored.projects) {
    for (const ProjectDigest& f : fresh.projects) {
      if (f.name != p.name) continue;
      p.metrics.usage = f.metrics.usage;
      break;
    }
  }
  struct FreshTurn {
    std::string_view session;
    const Turn* turn;
  };
  std::map<std::string_view, const SessionDigest*> sessions;
  std::map<std::string_view, FreshTurn> turns;
  for (const ProjectDigest& p : fresh.projects)
    for (const SessionDigest& s : p.sessions) {
      sessions.emplace(s.session, &s);
      for (const Turn& t : s.turns) turns.emplace(t.id, FreshTurn{s.session, &t});
    }
  for (ProjectDigest& p : stored.projects)
    for (SessionDigest& s : p.sessions) {
      if (auto it = sessions.find(s.session); it != sessions.end()) s.usage = it->second->usage;
      for (Turn& t : s.turns) {
        // Request ids are numbered across the day by start time, so they
        // shift when a transcript changed since: an id is the same request
        // only in the same session with the same start.
        auto it = turns.find(t.id);
        if (it == turns.end() || it->second.session != s.session || it->second.turn->start != t.start) continue;
        take_usage(t, *it->second.turn);
      }
    }
  stored.metrics.usage = fresh.metrics.usage;
  stored.scratch_usage = fresh.scratch_usage;
  stored.agent_usage = fresh.agent_usage;
  stored.project_usage = fresh.project_usage;
}

void recount_usage(Report& r, FreshDigest& fresh) {
  r.usage_checked = true;
  const DayDigest* day = fresh.get();
  if (!day) return;
  r.digest.usage_counting = kUsageCountingRule;
  // A day whose only use was a subagent's running on past midnight has
  // no project but has usage.
  if (day->projects.empty() && day->scratch_usage.empty() && day->agent_usage.empty()) return;
  if (r.digest.metrics.usage) {
    std::set<std::string_view> fresh_sessions;
    for (const ProjectDigest& p : day->projects)
      for (const SessionDigest& s : p.sessions) fresh_sessions.insert(s.session);
    for (const ProjectDigest& p : r.digest.projects)
      for (const SessionDigest& s : p.sessions)
        if (!fresh_sessions.count(s.session)) return;
  }
  merge_usage(r.digest, *day);
}

// Requests of a stored digest, gathered per use they make up.
using TurnList = std::vector<const Turn*>;

void gather(TurnList& out, const SessionDigest& s) {
  for (const Turn& t : s.turns) out.push_back(&t);
}

// Adds each model's tokens of a request into `per_model`: those it keeps
// per model when more than one served it, else all under its one model.
// False when that is not known: no model, or a split that is not its tokens.
bool add_request_models(std::map<std::string_view, Tokens>& per_model, const Turn& t) {
  if (t.tokens.total() == 0) return true;
  if (t.model_tokens.empty()) {
    if (!t.model) return false;
    per_model[*t.model].add(t.tokens);
    return true;
  }
  Tokens sum;
  for (const auto& [name, k] : t.model_tokens) sum.add(k);
  if (!(sum == t.tokens)) return false;
  for (const auto& [name, k] : t.model_tokens) per_model[name].add(k);
  return true;
}

// The requests can be priced again one by one only when, taken model by
// model, they hold exactly the tokens of each model of the use. A request
// of an older file names only its last model, so one that mixed models
// (a subagent on another model) leaves its other model's tokens unplaced.
bool turns_account_for(const TurnList& turns, const Usage& u) {
  std::map<std::string_view, Tokens> per_model;
  for (const Turn* t : turns)
    if (!add_request_models(per_model, *t)) return false;
  size_t models = 0;
  for (const auto& [name, m] : u.by_model) {
    if (m.tokens.total() == 0) continue;
    ++models;
    auto it = per_model.find(name);
    if (it == per_model.end() || !(it->second == m.tokens)) return false;
  }
  size_t used = 0;
  for (const auto& [name, k] : per_model) used += k.total() != 0;
  return models == used;
}

bool reprice_turn(Turn& t) {
  if (t.tokens.total() == 0) return false;
  double cost = 0;
  uint64_t unpriced = 0;
  auto price = [&](std::string_view model, const Tokens& k) {
    if (std::optional<double> now = model_cost(model, k))
      add_amount(cost, *now);
    else
      unpriced = saturating_add(unpriced, k.total());
  };
  if (!t.model_tokens.empty()) {
    for (const auto& [name, k] : t.model_tokens) price(name, k);
  } else if (t.model) {
    price(*t.model, t.tokens);
  } else {
    return false;
  }
  if (std::fabs(cost - t.cost) <= 1e-9 && unpriced == t.unpriced) return false;
  t.cost = cost;
  t.unpriced = unpriced;
  return true;
}

bool near_amount(double a, double b) { return std::fabs(a - b) <= 1e-9 * std::max(1.0, std::fabs(b)); }

// What a session's requests hold together.
struct RequestSums {
  Tokens tokens;
  double cost = 0;
  uint64_t unpriced = 0;
};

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

using UseList = std::vector<const Usage*>;

// What a use is made of, gathered only when its hours need it.
struct Parts {
  TurnList turns;
  UseList uses;
};

// The hours of a use that is the sum of `uses`: the sum of theirs, when
// they hold exactly its tokens and cost and the hours of each that cost
// anything are known.
std::optional<std::vector<double>> hours_from_uses(const Usage& u, const UseList& uses) {
  if (uses.empty()) return std::nullopt;
  Tokens tokens;
  double cost = 0;
  uint64_t unpriced = 0;
  std::vector<double> hours;
  for (const Usage* part : uses) {
    tokens.add(part->tokens);
    add_amount(cost, part->cost);
    unpriced = saturating_add(unpriced, part->unpriced);
    if (part->by_hour.size() == 24) {
      hours.resize(24, 0.0);
      for (size_t h = 0; h < 24; ++h) add_amount(hours[h], part->by_hour[h]);
    } else if (part->cost > 0) {
      return std::nullopt;
    }
  }
  if (!(tokens == u.tokens) || unpriced != u.unpriced || !near_amount(cost, u.cost)) return std::nullopt;
  return hours;
}

// Hours from requests already priced with the current table, by the local
// hour each request started in; empty when none had a price.
std::vector<double> hours_from_turns(const TurnList& turns, int64_t offset_seconds) {
  std::vector<double> hours(24, 0.0);
  bool priced = false;
  for (const Turn* t : turns) {
    if (t->tokens.total() == 0 || t->unpriced >= t->tokens.total()) continue;
    add_amount(hours[local_hour(t->start, offset_seconds)], t->cost);
    priced = true;
  }
  if (!priced) hours.clear();
  return hours;
}

const Usage* no_recount() { return nullptr; }

// The same tokens of the same models: a recount of the same use.
bool same_models(const Usage& stored, const Usage& fresh) {
  if (!(stored.tokens == fresh.tokens) || stored.by_model.size() != fresh.by_model.size()) return false;
  for (auto a = stored.by_model.begin(), b = fresh.by_model.begin(); a != stored.by_model.end(); ++a, ++b)
    if (a->first != b->first || !(a->second.tokens == b->second.tokens)) return false;
  return true;
}

// Prices a use again and keeps its hours where they can be known, from the
// cheapest source that knows them: one factor for all its models; the
// uses it is the sum of; its requests, each priced again; else, when
// every model kept its price or its lack of one, its own new cost over its
// old (a use of models whose prices moved apart, whose requests do not say
// which model served what). Short of one factor, a recount of the day from
// its transcripts (`recounted`, asked only then) gives every message's hour
// where it still holds the same use; only where the transcripts are gone
// do the other sources stand in, by each request's start, and only a model
// that gained or lost its price leaves hours that are not known.
// `gather(parts)` fills in what the use is made of, and is called only when
// the hours need it.
template <class Gather, class Recounted = const Usage* (*)()>
bool reprice_use(Usage& u, Gather&& gather, int64_t offset_seconds, Recounted&& recounted = no_recount) {
  Repricing plan = plan_reprice(u);
  // Hours an earlier repricing emptied come back once they can be known.
  const bool hours_emptied = u.by_hour.size() != 24 && u.cost > 0;
  if (!plan.changed && !hours_emptied) return false;
  const double old_cost = u.cost;
  const bool had_hours = u.by_hour.size() == 24;
  if (plan.changed) {
    u.cost = 0;
    u.unpriced = 0;
    size_t i = 0;
    for (auto& [name, m] : u.by_model) {
      m.cost = plan.priced[i++];
      if (m.cost)
        add_amount(u.cost, *m.cost);
      else
        u.unpriced = saturating_add(u.unpriced, m.tokens.total());
    }
    if (had_hours && plan.factor) {
      for (double& h : u.by_hour) h *= *plan.factor;
      return true;
    }
    // Where the costs moved otherwise, a recount of the day from its
    // transcripts knows each message's hour.
    if (const Usage* fresh = recounted(); fresh && same_models(u, *fresh)) {
      u.by_hour = fresh->by_hour;
      return true;
    }
  }
  Parts parts;
  gather(parts);
  if (auto hours = hours_from_uses(u, parts.uses)) {
    if (!plan.changed && hours->size() != 24) return false;
    u.by_hour = std::move(*hours);
    return true;
  }
  if (!parts.turns.empty() && turns_account_for(parts.turns, u)) {
    std::vector<double> hours = hours_from_turns(parts.turns, offset_seconds);
    if (!plan.changed && hours.empty()) return false;
    u.by_hour = std::move(hours);
    return true;
  }
  if (!plan.changed) return false;
  if (had_hours && plan.states_kept && old_cost > 0) {
    const double factor = u.cost / old_cost;
    for (double& h : u.by_hour) h *= factor;
  } else {
    // Where a newly priced model's tokens were spent, or which hours held a
    // model that lost its price, is not known: an empty list says so, where
    // zeros would say nothing was spent.
    u.by_hour.clear();
  }
  return true;
}

// The requests of a recount of the session taken for the stored ones, each
// the one of the same start: only when every stored request has one and
// together they hold the session's tokens.
bool take_recounted_requests(SessionDigest& s, const SessionDigest& fresh) {
  std::map<uint64_t, const Turn*> by_start;
  for (const Turn& t : fresh.turns) by_start.emplace(t.start, &t);
  std::vector<const Turn*> match;
  Tokens tokens;
  for (const Turn& t : s.turns) {
    auto it = by_start.find(t.start);
    if (it == by_start.end()) return false;
    match.push_back(it->second);
    tokens.add(it->second->tokens);
  }
  if (!(tokens == s.usage.tokens)) return false;
  for (size_t i = 0; i < s.turns.size(); ++i) {
    Turn& t = s.turns[i];
    take_usage(t, *match[i]);
  }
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

// A session's use and its requests: taken from a recount of the day where
// the costs moved by more than one factor and the transcripts still hold the
// session; else the requests one by one where they hold each model's
// tokens, else scaled with the session, else shared out to its figures.
bool reprice_session(SessionDigest& s, int64_t offset_seconds, const std::function<const SessionDigest*()>& recounted) {
  Repricing plan = plan_reprice(s.usage);
  // Requests can be off the table only where the use is (a price change),
  // or where an earlier repricing emptied its hours and left its requests
  // as they were: every other stored day is passed over without a look.
  const bool hours_emptied = s.usage.by_hour.size() != 24 && s.usage.cost > 0;
  if (!plan.changed && !hours_emptied) return false;
  const bool one_factor = plan.factor && s.usage.by_hour.size() == 24;
  const SessionDigest* fresh = plan.changed && !one_factor && recounted ? recounted() : nullptr;
  if (fresh && !same_models(s.usage, fresh->usage)) fresh = nullptr;
  const bool taken = fresh && take_recounted_requests(s, *fresh);
  TurnList turns;
  gather(turns, s);
  const bool one_by_one = !taken && turns_account_for(turns, s.usage);
  bool changed = taken;
  if (one_by_one)
    for (Turn& t : s.turns) changed = reprice_turn(t) || changed;
  auto of_session = [&](Parts& parts) { parts.turns = turns; };
  auto recount = [&]() -> const Usage* { return fresh ? &fresh->usage : nullptr; };
  changed = reprice_use(s.usage, of_session, offset_seconds, recount) || changed;
  if (!taken && !one_by_one) {
    changed = scale_requests(s) || changed;
    changed = reconcile_requests(s) || changed;
  }
  return changed;
}

// A recount of the stored day from its transcripts, made at most once and
// only when asked: none when it cannot be made or covers another window.
class Recount {
 public:
  explicit Recount(FreshDigest* fresh, const DayDigest& stored) : fresh_(fresh), stored_(stored) {}

  const DayDigest* day() {
    if (!fresh_) return nullptr;
    const DayDigest* d = fresh_->get();
    return d && d->start == stored_.start && d->end == stored_.end ? d : nullptr;
  }
  const SessionDigest* session(const SessionDigest& s) {
    if (const DayDigest* d = day())
      for (const ProjectDigest& p : d->projects)
        for (const SessionDigest& f : p.sessions)
          if (f.session == s.session && f.agent == s.agent) return &f;
    return nullptr;
  }
  const Usage* project(const ProjectDigest& p) {
    if (const DayDigest* d = day())
      for (const ProjectDigest& f : d->projects)
        if (f.root == p.root && f.metrics.usage) return &*f.metrics.usage;
    return nullptr;
  }
  const Usage* in(const std::map<std::string, Usage> DayDigest::*map, const std::string& key) {
    const DayDigest* d = day();
    if (!d) return nullptr;
    auto it = (d->*map).find(key);
    return it == (d->*map).end() ? nullptr : &it->second;
  }
  const Usage* whole_day() {
    const DayDigest* d = day();
    return d && d->metrics.usage ? &*d->metrics.usage : nullptr;
  }

 private:
  FreshDigest* fresh_;
  const DayDigest& stored_;
};

bool reprice_all(DayDigest& d, int64_t offset_seconds, FreshDigest* fresh) {
  Recount recount(fresh, d);
  bool changed = false;
  // Sessions and temporary folders first: every other use is a sum of
  // theirs, and takes its hours from them.
  for (ProjectDigest& p : d.projects)
    for (SessionDigest& s : p.sessions)
      changed = reprice_session(s, offset_seconds, [&] { return recount.session(s); }) || changed;
  // Work in temporary folders keeps no requests.
  for (auto& [agent, u] : d.scratch_usage)
    changed = reprice_use(u, [](Parts&) {}, offset_seconds,
                          [&, &agent = agent] { return recount.in(&DayDigest::scratch_usage, agent); }) ||
              changed;

  auto add_sessions = [](Parts& parts, const ProjectDigest& p, const std::string* agent) {
    for (const SessionDigest& s : p.sessions) {
      if (agent && s.agent != *agent) continue;
      gather(parts.turns, s);
      parts.uses.push_back(&s.usage);
    }
  };
  for (ProjectDigest& p : d.projects) {
    if (!p.metrics.usage) continue;
    auto of_project = [&](Parts& parts) { add_sessions(parts, p, nullptr); };
    changed = reprice_use(*p.metrics.usage, of_project, offset_seconds, [&] { return recount.project(p); }) || changed;
  }
  for (auto& [name, u] : d.project_usage) {
    auto of_name = [&, &name = name](Parts& parts) {
      for (const ProjectDigest& p : d.projects)
        if (p.name == name) add_sessions(parts, p, nullptr);
    };
    changed = reprice_use(u, of_name, offset_seconds,
                          [&, &name = name] { return recount.in(&DayDigest::project_usage, name); }) ||
              changed;
  }
  for (auto& [agent, u] : d.agent_usage) {
    auto of_agent = [&, &agent = agent](Parts& parts) {
      for (const ProjectDigest& p : d.projects) add_sessions(parts, p, &agent);
      if (auto it = d.scratch_usage.find(agent); it != d.scratch_usage.end()) parts.uses.push_back(&it->second);
    };
    changed = reprice_use(u, of_agent, offset_seconds,
                          [&, &agent = agent] { return recount.in(&DayDigest::agent_usage, agent); }) ||
              changed;
  }
  if (d.metrics.usage) {
    auto of_day = [&](Parts& parts) {
      for (const ProjectDigest& p : d.projects) add_sessions(parts, p, nullptr);
      for (const auto& [agent, u] : d.scratch_usage) parts.uses.push_back(&u);
    };
    changed = reprice_use(*d.metrics.usage, of_day, offset_seconds, [&] { return recount.whole_day(); }) || changed;
  }
  return changed;
}

}  // namespace

void refresh_report_commits(Report& r) {
  DayDigest& d = r.digest;
  std::vector<const Commit*> all;
  for (ProjectDigest& p : d.projects) {
    p.commits = read_project_commits(p.root, p.related_roots, d.start, d.end);
    std::vector<const Commit*> own;
    for (const Commit& c : p.commits) own.push_back(&c);
    set_commit_figures(p.metrics, own);
    all.insert(all.end(), own.begin(), own.end());
  }
  set_commit_figures(d.metrics, all);
}

void backfill_turn_usage(Report& r, int64_t offset_seconds, const DayDigestBuilder& build) {
  FreshDigest fresh(r, offset_seconds, build);
  backfill_from(r, fresh);
}

void carry_summary_ids(Summary& summary, const DayDigest& from, const DayDigest& to) {
  using Key = std::pair<std::string_view, uint64_t>;
  std::map<Key, std::string_view> now_id;
  for (const ProjectDigest& p : to.projects)
    for (const SessionDigest& s : p.sessions)
      for (const Turn& t : s.turns) now_id.emplace(Key(s.session, t.start), t.id);
  std::map<std::string_view, std::optional<std::string>> moved;
  for (const ProjectDigest& p : from.projects)
    for (const SessionDigest& s : p.sessions)
      for (const Turn& t : s.turns) {
        auto it = now_id.find(Key(s.session, t.start));
        moved.emplace(t.id, it == now_id.end() ? std::nullopt : std::optional<std::string>(it->second));
      }
  auto carry = [&](std::vector<std::string>& ids) {
    std::vector<std::string> kept;
    for (const std::string& id : ids) {
      auto it = moved.find(id);
      // An id the stored digest does not hold (a file without its requests)
      // cannot be followed: it stays as it was written.
      if (it == moved.end())
        kept.push_back(id);
      else if (it->second)
        kept.push_back(*it->second);
    }
    ids = std::move(kept);
  };
  for (TimeBlock& b : summary.time) carry(b.turns);
  for (Blocker& b : summary.blockers) carry(b.turns);
}

Repricing plan_reprice(const Usage& u) {
  Repricing plan;
  if (u.by_model.empty()) return plan;
  Tokens sum;
  for (const auto& [name, m] : u.by_model) sum.add(m.tokens);
  if (!(sum == u.tokens)) return plan;

  bool same = true;
  // The factor is known only when every model kept its state and every
  // priced one changed by the same ratio: a single model, or the whole
  // table moved alike.
  bool uniform = true;
  std::optional<double> factor;
  for (const auto& [name, m] : u.by_model) {
    std::optional<double> now = model_cost(name, m.tokens);
    if (m.cost && now) {
      same = same && std::fabs(*m.cost - *now) <= 1e-9;
      if (*m.cost > 0) {
        const double r = *now / *m.cost;
        if (!factor)
          factor = r;
        else if (std::fabs(*factor - r) > 1e-12 * std::max(1.0, std::fabs(r)))
          uniform = false;
      } else if (*now != 0) {
        uniform = false;
      }
    } else {
      same = same && !m.cost && !now;
      if (m.cost || now) {
        uniform = false;
        plan.states_kept = false;
      }
    }
    plan.priced.push_back(now);
  }
  plan.changed = !same;
  if (plan.changed && uniform && factor) plan.factor = factor;
  return plan;
}

bool reprice_usage(Usage& u) { return reprice_usage(u, UsageParts{}, 0); }

bool reprice_usage(Usage& u, const UsageParts& parts, int64_t offset_seconds) {
  return reprice_use(
      u,
      [&](Parts& p) {
        if (parts.turns) p.turns = *parts.turns;
        if (parts.uses) p.uses = *parts.uses;
      },
      offset_seconds);
}

RecordsRebuild records_rebuild_reason(const Report& r, uint64_t now, int64_t zone) {
  // Reports without a window (older files, hand-made ones) give no day end
  // to compare with.
  const uint64_t start = r.digest.start, end = r.digest.end;
  if (end != 0 && now >= end && r.generated_at < end) return RecordsRebuild::made_before_day_ended;
  if (end > start) {
    auto w = parse_local_day(r.date, zone);
    if (w && (w->start != start || w->end != end)) return RecordsRebuild::other_window;
  }
  return RecordsRebuild::none;
}

bool lost_sessions(const DayDigest& stored, const DayDigest& fresh, const std::vector<std::string>& excluded) {
  std::set<std::string_view> have;
  for (const ProjectDigest& p : fresh.projects)
    for (const SessionDigest& s : p.sessions) have.insert(s.session);
  const bool same_window = stored.start == fresh.start && stored.end == fresh.end;
  auto inside_fresh = [&](const SessionDigest& s) {
    return std::any_of(s.turns.begin(), s.turns.end(),
                       [&](const Turn& t) { return t.start >= fresh.start && t.start < fresh.end; });
  };
  for (const ProjectDigest& p : stored.projects)
    for (const SessionDigest& s : p.sessions)
      if (!have.count(s.session) && !is_under_any(s.cwd, excluded) && (same_window || inside_fresh(s))) return true;
  return false;
}

bool upgrade_stored_report(Report& r, int64_t offset_seconds, const DayDigestBuilder& build) {
  FreshDigest fresh(r, offset_seconds, build);
  bool commits_refreshed = false;
  if (!r.digest.metrics.my_commits) {
    refresh_report_commits(r);
    commits_refreshed = true;
  }
  bool day_usage = r.digest.metrics.usage.has_value();
  bool recount_due = r.digest.usage_counting < kUsageCountingRule && (day_usage || !r.usage_checked);
  bool changed = false;
  if (commits_refreshed || recount_due || !r.turn_files_read || !(day_usage || r.usage_checked)) {
    if (recount_due) recount_usage(r, fresh);
    backfill_from(r, fresh);
    changed = true;
  }
  changed = reprice_all(r.digest, offset_seconds, &fresh) || changed;
  if (changed) {
    if (auto path = day_report_path(r.date)) (void)write_atomic(*path, serialize_report(r));
  }
  return changed;
}

}  // namespace kelto
