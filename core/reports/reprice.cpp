// Stored token use priced again: the cheapest source that knows each use's
// hours, and requests that add up to their session.

#include "reports/reprice.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "digest/usage.h"
#include "reports/cost_shares.h"
#include "reports/request_index.h"

namespace kelto {

namespace {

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
// the one of the same session and start: only when every stored request has
// one and together they hold the session's tokens.
bool take_recounted_requests(SessionDigest& s, const RequestIndex& index) {
  std::vector<const Turn*> match;
  Tokens tokens;
  for (const Turn& t : s.turns) {
    const Turn* f = index.request(s.session, t.start);
    if (!f) return false;
    match.push_back(f);
    tokens.add(f->tokens);
  }
  if (!(tokens == s.usage.tokens)) return false;
  for (size_t i = 0; i < s.turns.size(); ++i) take_request_usage(s.turns[i], *match[i]);
  return true;
}

// A recount of the stored day from its transcripts, made at most once and
// only when asked: none when it cannot be made or covers another window.
class Recount {
 public:
  explicit Recount(FreshDay* fresh, const DayDigest& stored) : fresh_(fresh), stored_(stored) {}

  const DayDigest* day() {
    if (!fresh_) return nullptr;
    const DayDigest* d = fresh_->digest();
    return d && d->start == stored_.start && d->end == stored_.end ? d : nullptr;
  }
  const RequestIndex* index() { return day() ? fresh_->index() : nullptr; }
  const SessionDigest* session(const SessionDigest& s) {
    const RequestIndex* i = index();
    return i ? i->session(s.agent, s.session).session : nullptr;
  }
  const Usage* unlisted(const UnlistedUse& u) {
    const RequestIndex* i = index();
    const UnlistedUse* f = i ? i->unlisted(u.agent, u.session) : nullptr;
    return f ? &f->usage : nullptr;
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
  FreshDay* fresh_;
  const DayDigest& stored_;
};

// A session's use and its requests: taken from a recount of the day where
// the costs moved by more than one factor and the transcripts still hold the
// session; else the requests one by one where they hold each model's
// tokens, else scaled with the session, else shared out to its figures.
bool reprice_session(SessionDigest& s, int64_t offset_seconds, Recount& recount) {
  Repricing plan = plan_reprice(s.usage);
  // Requests can be off the table only where the use is (a price change),
  // or where an earlier repricing emptied its hours and left its requests
  // as they were: every other stored day is passed over without a look.
  const bool hours_emptied = s.usage.by_hour.size() != 24 && s.usage.cost > 0;
  if (!plan.changed && !hours_emptied) return false;
  const bool one_factor = plan.factor && s.usage.by_hour.size() == 24;
  const SessionDigest* fresh = plan.changed && !one_factor ? recount.session(s) : nullptr;
  if (fresh && !same_models(s.usage, fresh->usage)) fresh = nullptr;
  const bool taken = fresh && take_recounted_requests(s, *recount.index());
  TurnList turns;
  gather(turns, s);
  const bool one_by_one = !taken && turns_account_for(turns, s.usage);
  bool changed = taken;
  if (one_by_one)
    for (Turn& t : s.turns) changed = reprice_turn(t) || changed;
  auto of_session = [&](Parts& parts) { parts.turns = turns; };
  auto recounted = [&]() -> const Usage* { return fresh ? &fresh->usage : nullptr; };
  changed = reprice_use(s.usage, of_session, offset_seconds, recounted) || changed;
  if (!taken && !one_by_one) {
    changed = scale_requests(s) || changed;
    changed = reconcile_requests(s) || changed;
  }
  return changed;
}

}  // namespace

bool reprice_day(DayDigest& d, int64_t offset_seconds, FreshDay* fresh) {
  Recount recount(fresh, d);
  bool changed = false;
  // Sessions and temporary folders first: every other use is a sum of
  // theirs, and takes its hours from them.
  for (ProjectDigest& p : d.projects)
    for (SessionDigest& s : p.sessions)
      changed = reprice_session(s, offset_seconds, recount) || changed;
  // Sessions listed nowhere and work in temporary folders keep no requests.
  for (UnlistedUse& u : d.unlisted_usage)
    changed = reprice_use(u.usage, [](Parts&) {}, offset_seconds, [&] { return recount.unlisted(u); }) || changed;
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

bool reprice_due(const DayDigest& d) {
  auto due = [](const Usage& u) {
    // Hours an earlier repricing emptied come back once they can be known.
    return plan_reprice(u).changed || (u.by_hour.size() != 24 && u.cost > 0);
  };
  for (const ProjectDigest& p : d.projects) {
    for (const SessionDigest& s : p.sessions)
      if (due(s.usage)) return true;
    if (p.metrics.usage && due(*p.metrics.usage)) return true;
  }
  for (const UnlistedUse& u : d.unlisted_usage)
    if (due(u.usage)) return true;
  for (const auto* map : {&d.scratch_usage, &d.project_usage, &d.agent_usage})
    for (const auto& [key, u] : *map)
      if (due(u)) return true;
  return d.metrics.usage && due(*d.metrics.usage);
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

}  // namespace kelto
