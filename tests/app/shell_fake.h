// A desktop shell that writes down what commands ask of it: windows shown,
// things opened or started, events sent to a window, notifications.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/shell_hooks.h"
#include "support.h"

namespace kelto::test {

struct SentEvent {
  std::string window, name, payload;
  // Defaulted equality lets EXPECT_EQ compare recorded vectors directly.
  bool operator==(const SentEvent&) const = default;
};

struct SentNotification {
  std::string title, body;
  ReportKind kind = ReportKind::day;
  std::string key;
  bool operator==(const SentNotification&) const = default;
};

// googletest calls these to print values in failure messages.
inline void PrintTo(const SentEvent& e, std::ostream* os) { *os << e.window << " " << e.name << " " << e.payload; }
inline void PrintTo(const SentNotification& n, std::ostream* os) {
  *os << n.title << " | " << n.body << " | " << static_cast<int>(n.kind) << " " << n.key;
}

// Each recording override takes mu, so calls from several threads do not race on the vectors.
struct RecordingShell : commands::ShellHooks {
  std::mutex mu;
  std::vector<std::optional<std::string>> shown;
  std::vector<std::string> opened;
  std::vector<std::vector<std::string>> started;
  std::vector<SentEvent> events;
  std::vector<SentNotification> notifications;
  // Returned by both open_external and start_program, so one test can make both fail.
  Status open_result;

  void show_main(const std::optional<std::string>& screen) override {
    std::lock_guard l(mu);
    // An empty optional is kept as is, recording a show with no screen named.
    shown.push_back(screen);
  }
  Status open_external(const std::string& target) override {
    std::lock_guard l(mu);
    opened.push_back(target);
    return open_result;
  }
  // Records nothing and returns an empty Status.
  Status reveal(const std::string&) override { return {}; }
  void emit_event(const std::string& window, const std::string& name, const std::string& payload) override {
    std::lock_guard l(mu);
    events.push_back({window, name, payload});
  }
  void send_notification(const std::string& title, const std::string& body, ReportKind kind,
                         const std::string& key) override {
    std::lock_guard l(mu);
    notifications.push_back({title, body, kind, key});
  }
  Status start_program(const std::vector<std::string>& argv) override {
    std::lock_guard l(mu);
    started.push_back(argv);
    return open_result;
  }
  // Copies, under the lock, the events with this name, in the order they were sent.
  std::vector<SentEvent> events_named(const std::string& name) {
    std::lock_guard l(mu);
    std::vector<SentEvent> out;
    for (const auto& e : events)
      if (e.name == name) out.push_back(e);
    return out;
  }
};

// Installs a recording shell for one test.
struct WithRecordingShell : ::testing::Test {
  RecordingShell shell;
  void SetUp() override { commands::set_shell_hooks(&shell); }
  // Clears the hook so no pointer to this fixture's shell outlives the test.
  void TearDown() override { commands::set_shell_hooks(nullptr); }
};

// A recording shell with a home of its own (HOME), a data folder
// (KELTO_HOME) and a folder `Vault` for Obsidian's vault list.
struct WithVaultHome : WithRecordingShell {
  fs::path dir, home, data, vault;
  void SetUp() override {
    WithRecordingShell::SetUp();
    // weakly_canonical makes these paths match ones the code resolves itself.
    dir = fs::weakly_canonical(scratch_dir());
    home = dir / "home";
    data = dir / "data";
    vault = dir / "Vault";
    for (const auto& p : {home, data, vault}) fs::create_directories(p);
    set_env("HOME", home.string());
    set_env("KELTO_HOME", data.string());
    ::unsetenv("XDG_CONFIG_HOME");
  }
  // Writes the vault list under home/.config; XDG_CONFIG_HOME is unset in SetUp so lookups use
  // this place.
  void write_vault_list(const std::string& text) const {
    write_file(home / ".config" / "obsidian" / "obsidian.json", text);
  }
};

}  // namespace kelto::test
