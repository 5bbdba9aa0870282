// Day reports built in code for the blocker analytics: only the members the
// statistics read are filled in.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "reports/reports.h"

namespace kelto::test {

struct TurnSpec {
  std::string id;
  uint64_t active_ms = 0;
  std::optional<std::string> root;  // none: the project's root
  std::vector<std::string> errors;
  bool interrupted = false;
  uint64_t denials = 0;
};

inline Turn make_turn(const TurnSpec& s) {
  Turn t;
  t.id = s.id;
  t.active_ms = s.active_ms;
  t.root = s.root;
  t.errors = s.errors;
  t.interrupted = s.interrupted;
  t.denials = s.denials;
  return t;
}

// A project with one session holding the turns (none: a project whose time
// comes from its metrics alone).
inline ProjectDigest make_project(const std::string& name, const std::string& root, const std::vector<TurnSpec>& turns,
                                  uint64_t active_minutes = 0) {
  ProjectDigest p;
  p.name = name;
  p.root = root;
  p.metrics.active_minutes = active_minutes;
  SessionDigest s;
  s.agent = "claude";
  s.session = "s-" + name;
  for (const TurnSpec& t : turns) s.turns.push_back(make_turn(t));
  p.sessions.push_back(std::move(s));
  return p;
}

inline Blocker make_blocker(const std::string& title, const std::string& kind, const std::vector<std::string>& turns,
                            const std::string& project = "", bool resolved = false) {
  Blocker b;
  b.title = title;
  b.kind = kind;
  b.turns = turns;
  b.project = project;
  b.resolved = resolved;
  b.signal = "signal of " + title;
  b.cause = "cause of " + title;
  b.fix = "fix of " + title;
  return b;
}

// A day report; with `summary` false it has no summary at all.
inline Report make_report(const std::string& date, std::vector<ProjectDigest> projects,
                          std::vector<Blocker> blockers = {}, std::optional<bool> turn_files_read = true,
                          bool summary = true) {
  Report r;
  r.date = date;
  r.digest.date = date;
  r.digest.projects = std::move(projects);
  r.turn_files_read = turn_files_read;
  if (summary) {
    r.summary = Summary{};
    r.summary->headline = "day " + date;
    r.summary->blockers = std::move(blockers);
  }
  return r;
}

inline std::vector<const Report*> refs(const std::vector<Report>& reports) {
  std::vector<const Report*> out;
  for (const Report& r : reports) out.push_back(&r);
  return out;
}

}  // namespace kelto::test
