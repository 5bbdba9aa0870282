#include "commands/project_commands.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "commands/bodies.h"
#include "shared/text.h"
#include "shared/time.h"
#include "summary/summary.h"

namespace kelto::commands {

namespace {

// A day summary's entry for a project: the first one with exactly its name.
const ProjectSummary* summary_entry(const Report& r, const ProjectDigest& p) {
  if (!r.summary) return nullptr;
  for (const ProjectSummary& s : r.summary->projects)
    if (s.name == p.name) return &s;
  return nullptr;
}

struct Row {
  std::string name;
  std::string root;
  uint64_t days = 0;
  uint64_t minutes = 0;
  uint64_t commits = 0;
  uint64_t my_commits = 0;  // those not marked as someone else's
  std::string first_date;
  std::string last_date;
  std::optional<std::string> latest_summary;
};

// A folder as the page has it: a name that is not UTF-8 reaches the page
// with its bad bytes replaced, and comes back so.
std::string as_shown(const std::string& root) {
  if (text::is_valid_utf8(root)) return root;
  return Json::parse(Json(root).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)).get<std::string>();
}

Json texts(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const std::string& s : list) out.push_back(s);
  return out;
}

}  // namespace

Json project_rows(std::span<const Report* const> reports) {
  std::map<std::string, Row, std::less<>> by_root;
  for (const Report* r : reports) {
    for (const ProjectDigest& p : r->digest.projects) {
      auto [it, fresh] = by_root.try_emplace(p.root);
      Row& row = it->second;
      if (fresh) {
        row.name = p.name;
        row.root = p.root;
        row.first_date = r->date;
      }
      // A digest that lists a root twice still makes one day of it.
      if (fresh || row.last_date != r->date) ++row.days;
      row.last_date = r->date;
      row.minutes += p.metrics.active_minutes;
      row.commits += p.commits.size();
      for (const Commit& c : p.commits) row.my_commits += c.mine != false;
      if (const ProjectSummary* s = summary_entry(*r, p)) row.latest_summary = s->summary;
    }
  }
  std::vector<Row*> rows;
  rows.reserve(by_root.size());
  for (auto& [root, row] : by_root) rows.push_back(&row);
  std::stable_sort(rows.begin(), rows.end(), [](const Row* a, const Row* b) {
    if (a->last_date != b->last_date) return a->last_date > b->last_date;
    return a->minutes > b->minutes;
  });
  Json out = Json::array();
  for (const Row* row : rows) {
    Json j = Json::object();
    j["name"] = row->name;
    j["root"] = row->root;
    // Two roots may differ only in bytes the shown text replaces: the
    // page asks for a root's days by these.
    if (!text::is_valid_utf8(row->root)) j["root_bytes"] = text::escape_invalid_utf8(row->root);
    j["days"] = row->days;
    j["minutes"] = row->minutes;
    j["commits"] = row->commits;
    j["my_commits"] = row->my_commits;
    j["first_date"] = row->first_date;
    j["last_date"] = row->last_date;
    j["latest_summary"] = json::or_null(row->latest_summary);
    out.push_back(std::move(j));
  }
  return out;
}

Json project_day_list(std::span<const Report* const> reports, std::string_view root, bool exact) {
  Json out = Json::array();
  for (auto it = reports.rbegin(); it != reports.rend(); ++it) {
    const Report& r = **it;
    auto p = std::find_if(r.digest.projects.begin(), r.digest.projects.end(), [&](const ProjectDigest& d) {
      return d.root == root || (!exact && as_shown(d.root) == root);
    });
    if (p == r.digest.projects.end()) continue;
    const ProjectSummary* s = summary_entry(r, *p);
    Json j = Json::object();
    j["date"] = r.date;
    j["minutes"] = p->metrics.active_minutes;
    j["sessions"] = p->sessions.size();
    // A colleague's commit (a fetched branch) carries its author, as on
    // the day's page.
    Json commits = Json::array();
    uint64_t mine = 0;
    for (const Commit& c : p->commits) {
      mine += c.mine != false;
      commits.push_back(c.author && c.mine == false ? c.subject + " · " + *c.author : c.subject);
    }
    j["commits"] = std::move(commits);
    j["my_commits"] = mine;
    j["summary"] = s ? Json(s->summary) : Json(nullptr);
    j["done"] = s ? texts(s->done) : Json::array();
    j["next"] = s ? texts(s->next) : Json::array();
    out.push_back(std::move(j));
  }
  return out;
}

std::vector<IssueEntry> issue_entries(const std::vector<OpenItem>& items) {
  std::vector<IssueEntry> out;
  out.reserve(items.size());
  for (const OpenItem& o : items)
    out.push_back(IssueEntry{o.id, o.project, o.text, o.since, o.kind == OpenKind::issue && !o.closed_on});
  return out;
}

Result<Json> projects(const Json&) {
  auto stored = list_day_reports();
  return project_rows(report_pointers(stored));
}

Result<Json> project_days(const Json& args) {
  // A root's bytes, where its row gave them, name it exactly.
  std::optional<std::string> bytes;
  if (const Json* escaped = json::member(args, "root_bytes"); escaped && escaped->is_string()) {
    bytes = text::unescape_invalid_utf8(escaped->get_ref<const std::string&>());
    if (!bytes) return err("프로젝트 폴더 이름을 읽지 못했습니다");
  }
  auto stored = list_day_reports();
  return bytes ? project_day_list(report_pointers(stored), *bytes, true)
               : project_day_list(report_pointers(stored), arg_text(args, "root"), false);
}

Result<Json> projects_health(const Json&) {
  const int64_t offset = local_zone();
  auto stored = list_day_reports();
  auto items = read_open_items();
  auto health = build_project_health(report_pointers(stored), issue_entries(items), local_today(offset), offset);
  return write_project_health_list(health);
}

// Each changed day report is read again under its day's lock just before
// the kinds go in, so a report job that rewrote the day meanwhile keeps
// its work.
Result<Json> classify_blockers(const Json&) {
  auto labelled = label_blocker_kinds();
  if (!labelled) return Error{labelled.error()};
  return Json(*labelled);
}

}  // namespace kelto::commands
