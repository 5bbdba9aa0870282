// Front matter, wiki-link sections and free file names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "notes/writer.h"
#include "shared/files.h"
#include "shared/text.h"
#include "shared/time.h"

namespace kelto {

namespace {

// Characters a YAML reader refuses, or reads as a line break, even inside
// double quotes: C0 controls but the tab, DEL, the C1 codes and the Unicode
// line and paragraph separators.
bool needs_yaml_escape(char32_t c) {
  return (c < 0x20 && c != '\t') || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

void append_escaped_line(std::string& out, std::string_view line) {
  for (size_t i = 0; i < line.size();) {
    size_t len = 1;
    char32_t c = text::decode_at(line, i, &len);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (needs_yaml_escape(c) && !(c == 0xFFFD && len == 1)) {
      out += c < 0x100 ? fmt::format("\\x{:02X}", static_cast<uint32_t>(c))
                       : fmt::format("\\u{:04X}", static_cast<uint32_t>(c));
    } else {
      out.append(line.substr(i, len));
    }
    i += len;
  }
}

// A name that stays inside its folder.
bool is_file_name_part(std::string_view s) {
  return s.find('/') == std::string_view::npos && s.find('\0') == std::string_view::npos && s != "." && s != "..";
}

// The n-th try: "stem.ext", then "stem (1).ext", "stem (2).ext", ... as
// Linux file managers and browsers name a copy.
std::string numbered_name(std::string_view stem, std::string_view ext, uint64_t n) {
  return n < 2 ? fmt::format("{}.{}", stem, ext) : fmt::format("{} ({}).{}", stem, n - 1, ext);
}

// The first numbered name from `n` on at which nothing exists; `n` is left
// at that number.
fs::path first_free_from(const fs::path& folder, std::string_view stem, std::string_view ext, uint64_t& n) {
  for (;; ++n) {
    fs::path p = folder / numbered_name(stem, ext, n);
    struct stat st;
    // A path that cannot be looked at counts as free; the exclusive create
    // of write_free_file settles it.
    if (::lstat(p.c_str(), &st) != 0) return p;
  }
}

Status check_name_parts(std::string_view stem, std::string_view ext) {
  for (std::string_view part : {stem, ext})
    if (!is_file_name_part(part)) return err(fmt::format("파일 이름으로 쓸 수 없습니다: {}", text::lossy_utf8(part)));
  return {};
}

}  // namespace

std::string quote_yaml_text(std::string_view t) {
  std::string out = "\"";
  bool first = true;
  size_t i = 0;
  while (i <= t.size()) {
    size_t end = t.find_first_of("\n\r", i);
    if (end == std::string_view::npos) end = t.size();
    std::string_view line = text::trim(t.substr(i, end - i));
    if (!line.empty()) {
      if (!first) out += ' ';
      append_escaped_line(out, line);
      first = false;
    }
    i = end + 1;
  }
  out += '"';
  return out;
}

std::string render_front_matter(const FrontMatter& fm) {
  std::string out = "---\nkelto_format: 1\n";
  out += fmt::format("type: {}\ndate: {}\nheadline: {}\n", fm.kind, fm.date, quote_yaml_text(fm.headline));
  out += "projects: [";
  for (size_t i = 0; i < fm.projects.size(); ++i) {
    if (i) out += ", ";
    out += quote_yaml_text(fm.projects[i]);
  }
  out += "]\n";
  out += fmt::format("active_minutes: {}\n", fm.active_minutes);
  if (fm.cost) out += fmt::format("cost_usd: {:.2f}\n", *fm.cost);
  uint64_t secs = fm.generated / 1000;
  uint64_t in_day = secs % 86400;
  out += fmt::format("generated: {}T{:02}:{:02}:{:02}Z\n", ms_to_date(fm.generated), in_day / 3600, in_day / 60 % 60,
                     in_day % 60);
  out += "tags: [kelto]\n---\n\n";
  out += "> [!note] kelto가 요약을 만들 때마다 다시 쓰는 노트입니다. 메모는 다른 노트에 쓰고 이 노트를 링크하세요.\n\n";
  return out;
}

FrontMatter collect_front_matter(std::string_view kind, std::string_view date, std::string_view headline,
                                 const std::vector<DayLine>& days, bool show_cost, uint64_t generated) {
  FrontMatter fm;
  fm.kind = kind;
  fm.date = date;
  fm.headline = headline;
  fm.generated = generated;
  std::set<std::string> projects;
  double cost = 0;
  bool any_cost = false;
  for (const DayLine& d : days) {
    for (const auto& [name, _] : d.projects) projects.insert(name);
    fm.active_minutes = saturating_add(fm.active_minutes, d.minutes);
    // A day without a known cost is left out, not counted as free.
    if (d.cost) {
      add_amount(cost, *d.cost);
      any_cost = true;
    }
  }
  fm.projects.assign(projects.begin(), projects.end());
  if (any_cost && show_cost) fm.cost = cost;
  return fm;
}

FrontMatter day_front_matter(const Report& r, bool show_cost) {
  FrontMatter fm;
  fm.kind = "daily";
  fm.date = r.date;
  if (r.summary) fm.headline = r.summary->headline;
  for (const ProjectDigest& p : r.digest.projects) fm.projects.push_back(p.name);
  fm.active_minutes = r.digest.metrics.active_minutes;
  if (r.digest.metrics.usage && show_cost) fm.cost = r.digest.metrics.usage->cost;
  fm.generated = r.generated_at;
  return fm;
}

std::string render_link_section(std::string_view heading, const std::vector<std::string>& names) {
  if (names.empty()) return std::string();
  std::string out = fmt::format("\n## {}\n\n", heading);
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += " · ";
    out += fmt::format("[[{}]]", names[i]);
  }
  out += '\n';
  return out;
}

Result<fs::path> free_file_name(const fs::path& folder, std::string_view stem, std::string_view ext) {
  if (auto s = check_name_parts(stem, ext); !s) return Error{s.error()};
  uint64_t n = 1;
  return first_free_from(folder, stem, ext, n);
}

Result<fs::path> write_free_file(const fs::path& folder, std::string_view stem, std::string_view ext,
                                 std::string_view bytes) {
  if (auto s = check_name_parts(stem, ext); !s) return Error{s.error()};
  for (uint64_t n = 1;; ++n) {
    fs::path p = first_free_from(folder, stem, ext, n);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;  // taken since the look: the next number
      return err(files::describe_errno(errno));
    }
    Status w = files::write_all(fd, bytes);
    int closed = ::close(fd);
    if (w && closed != 0) w = err(files::describe_errno(errno));
    if (!w) {
      ::unlink(p.c_str());
      return Error{w.error()};
    }
    return p;
  }
}

}  // namespace kelto
