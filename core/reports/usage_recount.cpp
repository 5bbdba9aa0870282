// Stored day usage counted again, never below what was stored of use whose
// files are gone.

#include "reports/usage_recount.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "digest/usage.h"
#include "reports/request_index.h"

namespace kelto {

namespace {

// Tokens of each kind, in all and model by model: what a use holds,
// whatever the prices made of it.
struct Held {
  Tokens all;
  std::map<std::string, Tokens, std::less<>> by_model;
};

void take_tokens(Tokens& t, const Tokens& k) {
  auto less = [](uint64_t& a, uint64_t b) { a = a > b ? a - b : 0; };
  less(t.input, k.input);
  less(t.output, k.output);
  less(t.cache_read, k.cache_read);
  less(t.cache_write_5m, k.cache_write_5m);
  less(t.cache_write_1h, k.cache_write_1h);
}

bool at_least(const Tokens& a, const Tokens& b) {
  return a.input >= b.input && a.output >= b.output && a.cache_read >= b.cache_read &&
         a.cache_write_5m >= b.cache_write_5m && a.cache_write_1h >= b.cache_write_1h;
}

void add_held(Held& h, const Usage& u) {
  h.all.add(u.tokens);
  for (const auto& [name, m] : u.by_model) h.by_model[name].add(m.tokens);
}

void take_held(Held& h, const Usage& u) {
  take_tokens(h.all, u.tokens);
  for (const auto& [name, m] : u.by_model)
    if (auto it = h.by_model.find(name); it != h.by_model.end()) take_tokens(it->second, m.tokens);
}

Held held(const Usage& u) {
  Held h;
  add_held(h, u);
  return h;
}

// `fresh` holds at least what `stored` held, of every kind of token of
// every model.
bool covers(const Held& fresh, const Held& stored) {
  if (!at_least(fresh.all, stored.all)) return false;
  for (const auto& [name, k] : stored.by_model) {
    if (k.total() == 0) continue;
    auto it = fresh.by_model.find(name);
    if (it == fresh.by_model.end() || !at_least(it->second, k)) return false;
  }
  return true;
}

double rest_of(double amount) { return amount > 1e-9 ? amount : 0.0; }

// Takes `part` out of a sum that holds it. A model's cost comes out only
// where both are known (the repricing after a recount prices each model
// again from its tokens); what rounding leaves of an amount is no cost.
void take_usage(Usage& u, const Usage& part) {
  take_tokens(u.tokens, part.tokens);
  u.cost = rest_of(u.cost - part.cost);
  u.unpriced = u.unpriced > part.unpriced ? u.unpriced - part.unpriced : 0;
  for (const auto& [name, m] : part.by_model) {
    auto it = u.by_model.find(name);
    if (it == u.by_model.end()) continue;
    take_tokens(it->second.tokens, m.tokens);
    if (it->second.cost && m.cost) *it->second.cost = rest_of(*it->second.cost - *m.cost);
    if (it->second.tokens.total() == 0) u.by_model.erase(it);
  }
  if (u.by_hour.size() == 24 && part.by_hour.size() == 24)
    for (size_t h = 0; h < 24; ++h) u.by_hour[h] = rest_of(u.by_hour[h] - part.by_hour[h]);
}

// What the recount holds of a stored session, and in which sums.
struct FreshUse {
  const Usage* usage = nullptr;  // none: the recount has none of it
  const SessionDigest* listed = nullptr;
  std::string_view project;  // the project row its use counts under; empty: none
  bool in_project = false;   // in that listed project's own figures too
  bool scratch = false;      // in the temporary folders' use
};

// What the recount holds of a session the stored day lists (`listed`) or
// keeps as use only. One session may be both in a day: its transcript in one
// project folder, a subagent's folder of it in another, which spent tokens
// only. Each is matched with its own kind first.
FreshUse fresh_use(const RequestIndex& index, std::string_view agent, std::string_view session, bool listed) {
  auto as_listed = [&]() -> FreshUse {
    if (auto f = index.session(agent, session); f.session) return {&f.session->usage, f.session, f.project->name, true};
    return {};
  };
  // A session whose own transcript is gone while its subagents' remain
  // only spent tokens in the recount.
  auto as_unlisted = [&]() -> FreshUse {
    if (const UnlistedUse* u = index.unlisted(agent, session))
      return {&u->usage, nullptr, u->project, u->in_listed_project, u->scratch};
    return {};
  };
  FreshUse first = listed ? as_listed() : as_unlisted();
  return first.usage ? first : listed ? as_unlisted() : as_listed();
}

// A session of the stored day, listed or not, and what it keeps: its
// recount, or its stored figures.
struct Choice {
  std::string_view agent, session;
  Usage* stored;
  SessionDigest* listed = nullptr;         // the stored session, where the day lists it
  const ProjectDigest* project = nullptr;  // the project listing it
  std::string_view row;                    // the project row the stored sums hold it under
  bool in_row_project = false;             // not listed, but in the listed project named `row`
  bool scratch = false;
  FreshUse fresh;
  // A listed session's other part in the recount: its subagents' folder
  // found in another project folder than its transcript, which only spent
  // tokens. A session that keeps its stored figures holds it already; one
  // that takes its recount leaves it to the day as use of its own.
  FreshUse extra;
  bool take = false;
  const Usage& kept() const { return take ? *fresh.usage : *stored; }
  // The parts of the recount this session stands for.
  std::vector<const FreshUse*> owned() const {
    std::vector<const FreshUse*> out;
    if (fresh.usage) out.push_back(&fresh);
    if (extra.usage && !take) out.push_back(&extra);
    return out;
  }
  bool in_project(const ProjectDigest& p) const {
    return listed ? project == &p : in_row_project && row == p.name;
  }
};

template <class Member, class Counted>
void move_parts(Usage& sum, bool from_fresh, const std::vector<Choice>& choices, Member&& member, Counted&& counted) {
  for (const Choice& c : choices) {
    const bool in = member(c);
    std::vector<const Usage*> out;
    if (!from_fresh && in) out.push_back(c.stored);
    if (from_fresh)
      for (const FreshUse* part : c.owned())
        if (counted(c, *part)) out.push_back(part->usage);
    if (in && out.size() == 1 && out[0] == &c.kept()) continue;
    if (in) add_usage(sum, c.kept());
    for (const Usage* u : out) take_usage(sum, *u);
  }
}

template <class Member, class Counted>
void move_parts(std::map<std::string, Usage>& sums, bool from_fresh, const std::vector<Choice>& choices,
                const std::function<std::string_view(const Choice&)>& key_of, Member&& member,
                Counted&& counted) {
  std::set<std::string> keys;
  for (const auto& [key, u] : sums) keys.insert(key);
  for (const Choice& c : choices) keys.insert(std::string(key_of(c)));
  for (const std::string& key : keys) {
    Usage& sum = sums[key];
    move_parts(
        sum, from_fresh, choices, [&](const Choice& c) { return member(c, key); },
        [&](const Choice& c, const FreshUse& part) { return counted(c, part, key); });
    if (sum.tokens.total() == 0 && sum.cost == 0) sums.erase(key);
  }
}

// Every session of the stored day, listed or not, with what the recount
// holds of it.
std::vector<Choice> stored_sessions(DayDigest& d, const RequestIndex& index) {
  std::vector<Choice> choices;
  for (ProjectDigest& p : d.projects)
    for (SessionDigest& s : p.sessions) {
      Choice c{s.agent, s.session, &s.usage, &s, &p, p.name};
      c.fresh = fresh_use(index, s.agent, s.session, true);
      choices.push_back(c);
    }
  for (UnlistedUse& u : d.unlisted_usage) {
    Choice c{u.agent, u.session, &u.usage, nullptr, nullptr, u.project, u.in_listed_project, u.scratch};
    c.fresh = fresh_use(index, u.agent, u.session, false);
    choices.push_back(c);
  }
  std::set<std::pair<std::string_view, std::string_view>> unlisted;
  for (const Choice& c : choices)
    if (!c.listed) unlisted.emplace(c.agent, c.session);
  for (Choice& c : choices)
    if (c.fresh.listed && !unlisted.count({c.agent, c.session}))
      if (const UnlistedUse* u = index.unlisted(c.agent, c.session))
        c.extra = {&u->usage, nullptr, u->project, u->in_listed_project, u->scratch};
  return choices;
}

// What the sums hold beyond the sessions that both sides know: on the
// stored side, use of sessions a file written before they were kept one by
// one does not name; on the recount's, sessions new to the day.
std::pair<Held, Held> rests(const DayDigest& d, const DayDigest& f, const std::vector<Choice>& choices) {
  Held stored_rest = d.metrics.usage ? held(*d.metrics.usage) : Held{};
  Held fresh_rest = f.metrics.usage ? held(*f.metrics.usage) : Held{};
  std::set<const Usage*> taken_out;
  for (const Choice& c : choices) {
    take_held(stored_rest, *c.stored);
    for (const FreshUse* part : c.owned())
      if (taken_out.insert(part->usage).second) take_held(fresh_rest, *part->usage);
  }
  return {std::move(stored_rest), std::move(fresh_rest)};
}

}  // namespace

void recount_day_usage(DayDigest& d, const DayDigest& f, const RequestIndex& index) {
  // Figures counted once per message are the least a recount of the same
  // files holds; the first rule's are not.
  const bool stored_is_least = d.usage_counting >= 1;
  std::vector<Choice> choices = stored_sessions(d, index);
  for (Choice& c : choices) {
    // A listed session takes only a recount that lists it too: its
    // requests come with it.
    const Usage* fresh = c.listed ? (c.fresh.listed ? &c.fresh.listed->usage : nullptr) : c.fresh.usage;
    c.take = fresh && (!stored_is_least || covers(held(*fresh), held(*c.stored)));
  }

  // The use no stored session holds, on either side: the sums below start
  // from the recount's where its rest holds at least the stored rest. A
  // day that keeps every session's part has no stored rest; an older file
  // keeps its rest as the least the day holds.
  bool fresh_side = true;
  if (d.metrics.usage && stored_is_least) {
    auto [stored_rest, fresh_rest] = rests(d, f, choices);
    fresh_side = covers(fresh_rest, stored_rest);
  }

  // The day.
  {
    std::optional<Usage> day = fresh_side ? f.metrics.usage : d.metrics.usage;
    Usage sum = day.value_or(Usage{});
    move_parts(
        sum, fresh_side, choices, [](const Choice&) { return true; }, [](const Choice&, const FreshUse&) { return true; });
    if (day || sum.tokens.total() != 0) d.metrics.usage = std::move(sum);
  }
  // Its agents (the session's agent is part of what names it on both sides).
  {
    std::map<std::string, Usage> sums = fresh_side ? f.agent_usage : d.agent_usage;
    auto agent = [](const Choice& c) -> std::string_view { return c.agent; };
    auto of = [](const Choice& c, const std::string& key) { return c.agent == key; };
    move_parts(sums, fresh_side, choices, agent, of,
               [](const Choice& c, const FreshUse&, const std::string& key) { return c.agent == key; });
    d.agent_usage = std::move(sums);
  }
  // The temporary folders, by agent.
  {
    std::map<std::string, Usage> sums = fresh_side ? f.scratch_usage : d.scratch_usage;
    auto agent = [](const Choice& c) -> std::string_view { return c.agent; };
    move_parts(
        sums, fresh_side, choices, agent, [](const Choice& c, const std::string& key) { return c.scratch && c.agent == key; },
        [](const Choice& c, const FreshUse& part, const std::string& key) { return part.scratch && c.agent == key; });
    d.scratch_usage = std::move(sums);
  }
  // Its project rows, by name.
  {
    std::map<std::string, Usage> sums = fresh_side ? f.project_usage : d.project_usage;
    auto name = [](const Choice& c) -> std::string_view { return c.row; };
    move_parts(
        sums, fresh_side, choices, name,
        [](const Choice& c, const std::string& key) { return !c.row.empty() && c.row == key; },
        [](const Choice&, const FreshUse& part, const std::string& key) {
          return !part.project.empty() && part.project == key;
        });
    d.project_usage = std::move(sums);
  }
  // Each stored project's own figures: its namesake's in the recount; with
  // none there (every session of it gone or only spending tokens), the use
  // the recount books under its name; else, kept as stored.
  auto namesake_of = [&](const ProjectDigest& p) -> const ProjectDigest* {
    for (const ProjectDigest& fp : f.projects)
      if (fp.name == p.name) return &fp;
    return nullptr;
  };
  // Whether the recount's figures of `p` hold a session's recount.
  auto counted_in = [&](const ProjectDigest& p, const ProjectDigest* namesake, const FreshUse& fresh) {
    return !fresh.project.empty() && fresh.project == p.name && (namesake ? fresh.in_project : !fresh.listed);
  };
  for (ProjectDigest& p : d.projects) {
    const ProjectDigest* namesake = namesake_of(p);
    std::optional<Usage> base = p.metrics.usage;
    if (fresh_side && namesake) {
      base = namesake->metrics.usage;
    } else if (fresh_side) {
      base.reset();
      for (const UnlistedUse& u : f.unlisted_usage)
        if (!u.project.empty() && u.project == p.name) add_usage(base ? *base : base.emplace(), u.usage);
    }
    Usage sum = base.value_or(Usage{});
    move_parts(
        sum, fresh_side, choices, [&](const Choice& c) { return c.in_project(p); },
        [&](const Choice&, const FreshUse& part) { return counted_in(p, namesake, part); });
    if (base || sum.tokens.total() != 0)
      p.metrics.usage = std::move(sum);
    else
      p.metrics.usage.reset();
  }

  // The recount's parts no stored session holds (sessions new to the day,
  // or a part of a known session the stored day did not have: its
  // subagent's folder found in another project folder): the recount's sums
  // hold them, so the day keeps them beside the others, as sessions it lists
  // nowhere, and its sums stay the sums of its sessions.
  std::vector<UnlistedUse> added;
  if (fresh_side) {
    std::set<const Usage*> known;
    for (const Choice& c : choices)
      for (const FreshUse* part : c.owned()) known.insert(part->usage);
    auto add = [&](std::string_view agent, std::string_view session, const FreshUse& fresh) {
      if (!known.insert(fresh.usage).second || fresh.usage->tokens.total() == 0) return;
      UnlistedUse& u = added.emplace_back();
      u.agent = std::string(agent);
      u.session = std::string(session);
      u.scratch = fresh.scratch;
      u.project = std::string(fresh.project);
      for (const ProjectDigest& p : d.projects)
        if (counted_in(p, namesake_of(p), fresh)) u.in_listed_project = true;
      u.usage = *fresh.usage;
    };
    for (const ProjectDigest& fp : f.projects)
      for (const SessionDigest& s : fp.sessions) add(s.agent, s.session, {&s.usage, &s, fp.name, true});
    for (const UnlistedUse& u : f.unlisted_usage)
      add(u.agent, u.session, {&u.usage, nullptr, u.project, u.in_listed_project, u.scratch});
  }

  // The sessions and their requests last: every sum above moved their
  // stored figures.
  for (const Choice& c : choices) {
    if (!c.take) continue;
    *c.stored = *c.fresh.usage;
    if (!c.listed) continue;
    for (Turn& t : c.listed->turns)
      if (const Turn* ft = index.request(c.session, t.start)) take_request_usage(t, *ft);
  }
  for (UnlistedUse& u : added) d.unlisted_usage.push_back(std::move(u));
}

bool lost_sessions(const DayDigest& stored, const DayDigest& fresh, const std::vector<std::string>& excluded) {
  RequestIndex index(fresh);
  const bool same_window = stored.start == fresh.start && stored.end == fresh.end;
  // Only figures of the same window counted once per message are the
  // least a rebuild holds.
  const bool compare_use = same_window && stored.usage_counting >= 1;
  auto inside_fresh = [&](const SessionDigest& s) {
    return std::any_of(s.turns.begin(), s.turns.end(),
                       [&](const Turn& t) { return t.start >= fresh.start && t.start < fresh.end; });
  };
  Held stored_rest = stored.metrics.usage ? held(*stored.metrics.usage) : Held{};
  Held fresh_rest = fresh.metrics.usage ? held(*fresh.metrics.usage) : Held{};
  std::set<const Usage*> taken_out;
  for (const ProjectDigest& p : stored.projects)
    for (const SessionDigest& s : p.sessions) {
      const FreshUse f = fresh_use(index, s.agent, s.session, true);
      take_held(stored_rest, s.usage);
      if (f.usage && taken_out.insert(f.usage).second) take_held(fresh_rest, *f.usage);
      if (is_under_any(s.cwd, excluded) || !(same_window || inside_fresh(s))) continue;
      if (!f.listed) return true;
      // A session still there with less than was stored: a file of it is
      // gone (a subagent's, deleted before its parent's).
      if (compare_use && !covers(held(f.listed->usage), held(s.usage))) return true;
    }
  // Sessions not listed (temporary folders, sessions that only spent
  // tokens), one by one where the day keeps them so.
  for (const UnlistedUse& u : stored.unlisted_usage) {
    const FreshUse f = fresh_use(index, u.agent, u.session, false);
    take_held(stored_rest, u.usage);
    if (f.usage && taken_out.insert(f.usage).second) take_held(fresh_rest, *f.usage);
    if (compare_use && (!f.usage || !covers(held(*f.usage), held(u.usage)))) return true;
  }
  // What an older file holds of them only as a sum: the same, for that sum.
  return compare_use && stored.metrics.usage && !covers(fresh_rest, stored_rest);
}

}  // namespace kelto
