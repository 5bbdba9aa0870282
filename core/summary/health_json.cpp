// The health records as the commands answer them: members in their declared
// order, empty values as null, empty lists as [].

#include "summary/health.h"

namespace kelto {

using json::Json;

json::Json write_evidence_list(const std::vector<Evidence>& list) {
  // Always an array; an empty list becomes [].
  Json out = Json::array();
  for (const Evidence& e : list) {
    Json o = Json::object();
    o["date"] = e.date;
    o["turns"] = e.turns;
    o["label"] = e.label;
    out.push_back(std::move(o));
  }
  return out;
}

json::Json write_count(const Count& c) {
  Json o = Json::object();
  o["items"] = c.items;
  o["days"] = c.days;
  return o;
}

json::Json write_effect(const Effect& e) {
  Json o = Json::object();
  o["days"] = e.days;
  o["before"] = write_count(e.before);
  o["after"] = write_count(e.after);
  // The state is written as its lowercase name.
  o["state"] = effect_state_name(e.state);
  return o;
}

json::Json write_project_health(const ProjectHealth& h) {
  Json o = Json::object();
  o["root"] = h.root;
  o["name"] = h.name;
  o["days"] = h.days;
  o["active_minutes"] = h.active_minutes;
  o["blocked_minutes"] = h.blocked_minutes;
  Json kinds = Json::array();
  for (const KindHealth& k : h.kinds) {
    Json x = Json::object();
    x["kind"] = k.kind;
    x["label"] = k.label;
    x["blockers"] = k.blockers;
    x["minutes"] = k.minutes;
    x["unresolved_that_day"] = k.unresolved_that_day;
    x["days"] = k.days;
    x["evidence"] = write_evidence_list(k.evidence);
    kinds.push_back(std::move(x));
  }
  o["kinds"] = std::move(kinds);
  Json errors = Json::array();
  for (const RepeatedError& r : h.repeated_errors) {
    Json x = Json::object();
    x["command"] = r.command;
    x["days"] = r.days;
    x["failures"] = r.failures;
    x["evidence"] = write_evidence_list(r.evidence);
    errors.push_back(std::move(x));
  }
  o["repeated_errors"] = std::move(errors);
  o["interrupted"] = h.interrupted;
  o["denials"] = h.denials;
  Json issues = Json::array();
  for (const OpenIssue& i : h.open_issues) {
    Json x = Json::object();
    x["id"] = i.id;
    x["text"] = i.text;
    x["since"] = i.since;
    x["days_open"] = i.days_open;
    issues.push_back(std::move(x));
  }
  o["open_issues"] = std::move(issues);
  Json checks = Json::array();
  for (const Check& c : h.checks) {
    Json x = Json::object();
    x["kind"] = c.kind;
    x["title"] = c.title;
    x["now"] = c.now;
    // A check with no previous value gets null.
    x["before"] = json::or_null(c.before);
    x["evidence"] = write_evidence_list(c.evidence);
    checks.push_back(std::move(x));
  }
  o["checks"] = std::move(checks);
  // previous is null when the project was absent from the previous window, or when that window was
  // set aside.
  if (h.previous) {
    Json p = Json::object();
    p["active_minutes"] = h.previous->active_minutes;
    p["blocked_minutes"] = h.previous->blocked_minutes;
    p["blockers"] = h.previous->blockers;
    o["previous"] = std::move(p);
  } else {
    o["previous"] = nullptr;
  }
  o["session_attributed_days"] = h.session_attributed_days;
  // null when there were no items to track.
  o["issues_tracked_since"] = json::or_null(h.issues_tracked_since);
  return o;
}

json::Json write_project_health_list(const std::vector<ProjectHealth>& list) {
  Json out = Json::array();
  // One object per project, in the list's order.
  for (const ProjectHealth& h : list) out.push_back(write_project_health(h));
  return out;
}

}  // namespace kelto
