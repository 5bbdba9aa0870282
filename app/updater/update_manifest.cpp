/*
 * Reads the update manifest and turns it into an offer when it names a version newer than the
 * running one. Versions take an optional leading v, three numeric parts without leading zeros, an
 * optional dot-separated pre-release after '-' and build metadata after '+', which is checked but
 * ignored when comparing. offer_from then picks this platform's package and requires an https
 * address, and check_signed_release reuses compare_versions to tie the signed release to the
 * offer.
 */
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "shared/json.h"
#include "updater/updater.h"

namespace kelto::updater {

using json::Json;

namespace {

const std::string* text_member(const Json& obj, std::string_view key) {
  const Json* v = json::member(obj, key);
  return v ? json::as_string(*v) : nullptr;
}

struct Version {
  // The pre-release parts are views into the text given to parse_version, so a Version must not
  // outlive that text.
  uint64_t core[3];
  std::vector<std::string_view> pre;  // empty: a release
};

bool numeric(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool ident_ok(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  return true;
}

// Always yields at least one part; empty text or doubled separators give empty parts, e.g. "1..2"
// gives "1", "", "2", which every caller here rejects.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) return out;
    start = p + 1;
  }
}

std::optional<Version> parse_version(std::string_view s) {
  if (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
  // Build metadata must be well formed but is then dropped, so "1.2.3+a" and "1.2.3+b" compare
  // equal.
  if (size_t plus = s.find('+'); plus != std::string_view::npos) {
    for (auto part : split(s.substr(plus + 1), '.'))
      if (!ident_ok(part)) return std::nullopt;
    s = s.substr(0, plus);
  }
  Version v{};
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    v.pre = split(s.substr(dash + 1), '.');
    for (auto part : v.pre)
      if (!ident_ok(part) || (numeric(part) && part.size() > 1 && part[0] == '0')) return std::nullopt;
    s = s.substr(0, dash);
  }
  auto parts = split(s, '.');
  if (parts.size() != 3) return std::nullopt;
  for (int i = 0; i < 3; ++i) {
    auto p = parts[i];
    if (!numeric(p) || (p.size() > 1 && p[0] == '0')) return std::nullopt;
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v.core[i]);
    if (ec != std::errc() || ptr != p.data() + p.size()) return std::nullopt;
  }
  return v;
}

int compare_ident(std::string_view a, std::string_view b) {
  bool na = numeric(a), nb = numeric(b);
  if (na && nb) {
    // Parts without leading zeros compare by length and then digit by digit, so any length works
    // without conversion: "10" ranks above "9".
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
  }
  if (na != nb) return na ? -1 : 1;  // numbers rank below words
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a), vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  for (int i = 0; i < 3; ++i)
    if (va->core[i] != vb->core[i]) return va->core[i] < vb->core[i] ? -1 : 1;
  // A pre-release ranks below its release.
  if (va->pre.empty() != vb->pre.empty()) return va->pre.empty() ? 1 : -1;
  size_t n = std::min(va->pre.size(), vb->pre.size());
  // Example: "1.2.3-alpha.1" against "1.2.3-alpha.beta" matches on "alpha", then the numeric "1"
  // ranks below "beta", giving -1.
  for (size_t i = 0; i < n; ++i)
    if (int c = compare_ident(va->pre[i], vb->pre[i]); c != 0) return c;
  // When every shared part matches, the longer list ranks higher: "1.0.0-alpha" is below
  // "1.0.0-alpha.1".
  if (va->pre.size() != vb->pre.size()) return va->pre.size() < vb->pre.size() ? -1 : 1;
  return 0;
}

Result<Manifest> parse_manifest(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return err(fmt::format("업데이트 정보를 읽지 못했습니다: {}", doc.error()));
  if (!doc->is_object()) return err("업데이트 정보가 JSON 객체가 아닙니다");
  Manifest m;
  const std::string* version = text_member(*doc, "version");
  // Checked with the same rules compare_versions applies, so offer_from can only fail to compare
  // when the running version is malformed.
  if (!version || !parse_version(*version)) return err("업데이트 정보에 올바른 version이 없습니다");
  m.version = *version;
  if (const Json* n = json::member(*doc, "notes"); n && !n->is_null()) {
    const std::string* s = json::as_string(*n);
    if (!s) return err("업데이트 정보의 notes가 글이 아닙니다");
    m.notes = *s;
  }
  if (const std::string* d = text_member(*doc, "pub_date")) m.pub_date = *d;
  const Json* platforms = json::member(*doc, "platforms");
  if (!platforms || !platforms->is_object()) return err("업데이트 정보에 platforms가 없습니다");
  for (auto it = platforms->begin(); it != platforms->end(); ++it) {
    const std::string* url = text_member(it.value(), "url");
    const std::string* sig = text_member(it.value(), "signature");
    // Every platform entry must carry both strings, not only this platform's, so one incomplete
    // entry rejects the manifest.
    if (!url || !sig) return err(fmt::format("업데이트 정보의 {} 항목에 url이나 signature가 없습니다", it.key()));
    m.platforms[it.key()] = PackageRef{*url, *sig};
  }
  return m;
}

Result<std::optional<Offer>> offer_from(const Manifest& m, std::string_view running_version) {
  auto order = compare_versions(m.version, running_version);
  if (!order) return err(fmt::format("버전을 비교하지 못했습니다: {} / {}", m.version, running_version));
  // A manifest that is not newer gives an empty offer rather than an error.
  if (*order <= 0) return std::optional<Offer>();
  auto it = m.platforms.find(std::string(PLATFORM));
  if (it == m.platforms.end()) return err(fmt::format("이 플랫폼({})용 패키지가 없습니다", PLATFORM));
  // Only https: a package fetched in the clear could be held back or swapped
  // for an older signed one by anyone on the way.
  if (it->second.url.rfind("https://", 0) != 0) return err("패키지 주소가 https가 아닙니다");
  return std::optional<Offer>(Offer{m.version, m.notes, it->second});
}

}  // namespace kelto::updater
