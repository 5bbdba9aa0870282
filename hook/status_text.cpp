/*
 * Builds the status line's text. model_label shortens an id. A Claude id loses its prefix and a
 * trailing eight-digit part, and what is left becomes the family plus a dotted version. A gpt id
 * with a dotted head and a letters-only tail gets a space. status_text joins the model label or
 * display name, the context percentage and the five-hour and weekly percentages, skipping any
 * value that is absent or not finite.
 */
#include "status_text.h"

#include <cmath>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "shared/text.h"

namespace kelto::hook {

namespace {

bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool all_letters(std::string_view s) {
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

// Empty parts are kept: "a--b" gives "a", "", "b"; text with no dash gives one part, so the result
// is never empty.
std::vector<std::string_view> split_dashes(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  for (;;) {
    size_t j = s.find('-', i);
    if (j == std::string_view::npos) {
      parts.push_back(s.substr(i));
      return parts;
    }
    parts.push_back(s.substr(i, j - i));
    i = j + 1;
  }
}

}  // namespace

std::string model_label(std::string_view id) {
  std::string t = text::to_lower(text::trim(id));
  // A bracketed suffix such as "[1m]" names a variant, not the model.
  if (!t.empty() && t.back() == ']') {
    size_t open = t.find('[');
    if (open != std::string::npos) t.resize(open);
  }
  constexpr std::string_view kClaude = "claude-";
  if (text::starts_with(t, kClaude)) {
    std::vector<std::string_view> parts = split_dashes(std::string_view(t).substr(kClaude.size()));
    // A trailing date (eight digits) is a snapshot of the same model.
    if (parts.back().size() == 8 && all_digits(parts.back())) {
      if (parts.size() == 1) return t;
      parts.pop_back();
    }
    // "claude-opus-4-7-12345678" gives opus, 4, 7, then "opus 4.7".
    if (parts.size() == 1) return std::string(parts[0]);
    std::string label(parts[0]);
    label += ' ';
    for (size_t i = 1; i < parts.size(); ++i) {
      if (i > 1) label += '.';
      label += parts[i];
    }
    return label;
  }
  // rfind always finds the prefix's dash. "gpt-5.3-codex" splits into "gpt-5.3" and "codex".
  // "gpt-5-codex" stays as it is, because its head has no dot.
  if (t.size() >= 4 && text::starts_with(t, "gpt-")) {
    size_t dash = t.rfind('-');
    std::string_view head = std::string_view(t).substr(0, dash);
    std::string_view tail = std::string_view(t).substr(dash + 1);
    if (all_letters(tail) && head.find('.') != std::string_view::npos)
      return fmt::format("{} {}", head, tail);
  }
  return t;
}

std::string whole_percent(double value) {
  double r = std::round(value);
  // Rounding -0.4 gives -0.0, which "{:.0f}" prints with a sign; assigning 0 drops it.
  if (r == 0) r = 0;  // no "-0"
  return fmt::format("{:.0f}", r);
}

std::string status_text(const json::Json& input, const Live& live) {
  std::vector<std::string> parts;
  if (const json::Json* model = json::member(input, "model")) {
    const json::Json* id = json::member(*model, "id");
    const json::Json* name = json::member(*model, "display_name");
    // A string id wins; a missing or non-string id falls back to display_name.
    if (const std::string* s = id ? json::as_string(*id) : nullptr)
      parts.push_back(model_label(*s));
    else if (const std::string* n = name ? json::as_string(*name) : nullptr)
      parts.push_back(*n);
  }
  if (const json::Json* window = json::member(input, "context_window")) {
    const json::Json* used = json::member(*window, "used_percentage");
    std::optional<double> pct = used ? json::as_number(*used) : std::nullopt;
    if (pct && std::isfinite(*pct)) parts.push_back(fmt::format("창 {}%", whole_percent(*pct)));
  }
  if (live.limits) {
    const auto& five = live.limits->five_hour;
    const auto& week = live.limits->seven_day;
    if (five && std::isfinite(five->used_percent)) parts.push_back(fmt::format("5시간 {}%", whole_percent(five->used_percent)));
    if (week && std::isfinite(week->used_percent)) parts.push_back(fmt::format("주간 {}%", whole_percent(week->used_percent)));
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // With no parts the result is the empty text, meaning there is nothing to show.
    if (i > 0) out += " \xC2\xB7 ";
    out += parts[i];
  }
  return out;
}

}  // namespace kelto::hook
