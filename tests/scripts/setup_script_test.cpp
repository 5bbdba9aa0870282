// scripts/setup.sh as a new user meets it where the web UI's Node.js must be
// fetched and the npm registry cannot be reached.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gmock/gmock.h>

#include "support.h"

namespace kelto::test {
namespace {

// The program of that name the first on PATH, or empty.
fs::path on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  for (const std::string& dir : split_at(path ? path : "", ':')) {
    if (dir.empty()) continue;
    fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return fs::canonical(p);
  }
  return {};
}

// A loopback port that refuses every connection: bound, never listening,
// held until the test ends so that no other program takes it meanwhile.
struct ClosedPort {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  ClosedPort() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = ntohs(a.sin_port);
  }
  ~ClosedPort() { ::close(fd); }
};

TEST(SetupScript, AnUnreachableRegistrySaysWhyAndWhatToDo) {
  const fs::path node = on_path("node");
  if (node.empty() || on_path("npm").empty()) GTEST_SKIP() << "no node and npm on PATH";
  const fs::path root = fs::path(KELTO_TEST_DATA).parent_path();
  const fs::path dir = scratch_dir();
  const std::string path = std::getenv("PATH");

  // Debian 12's Node 18 first on PATH: the machine's own node answering with
  // that version. npm still runs on the machine's node, as Debian's npm would.
  write_file(dir / "node18.cjs",
             "Object.defineProperty(process.versions, 'node', { value: '18.20.4' });\n"
             "Object.defineProperty(process, 'version', { value: 'v18.20.4' });\n");
  write_script(dir / "bin/node", "exec '" + node.string() + "' --require '" +
                                     (dir / "node18.cjs").string() + "' \"$@\"\n");
  write_script(dir / "bin/npm", "PATH='" + path + "' exec npm \"$@\"\n");

  ClosedPort closed;
  const std::string registry = "http://127.0.0.1:" + std::to_string(closed.port) + "/";
  process::Options o;
  o.timeout = std::chrono::seconds(90);
  o.env = {{"PATH", (dir / "bin").string() + ":" + path},
           {"KELTO_TOOLS_DIR", (dir / "tools").string()},
           {"npm_config_cache", (dir / "npm-cache").string()},
           {"npm_config_registry", registry},
           // npm's own pauses between tries, shortened: 1 s, then 10 s capped at 2 s
           {"npm_config_fetch_retries", "2"},
           {"npm_config_fetch_retry_mintimeout", "1000"},
           {"npm_config_fetch_retry_maxtimeout", "2000"}};
  const process::Output r = process::run({"bash", (root / "scripts/setup.sh").string()}, o);
  ASSERT_TRUE(r.started) << r.start_error;
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1) << r.err;

  // Before the wait: where it asks and what npm waits for.
  EXPECT_THAT(r.err, ::testing::HasSubstr("from " + registry + " into"));
  EXPECT_THAT(r.err, ::testing::HasSubstr("npm waits up to 300 s for each answer, and asks a registry that "
                                          "does not answer again after 1 s and 2 s more before it gives up"));
  // After: that the fetch failed, npm's own reason, and the ways out.
  EXPECT_THAT(r.err, ::testing::ContainsRegex("fetching node-linux-[a-z0-9]+@[0-9.]+ from the npm registry \\(" +
                                              registry + "\\) failed"));
  EXPECT_THAT(r.err, ::testing::HasSubstr("ECONNREFUSED 127.0.0.1:" + std::to_string(closed.port)));
  EXPECT_THAT(r.err, ::testing::HasSubstr((dir / "npm-cache/_logs/").string()));
  EXPECT_THAT(r.err, ::testing::HasSubstr("Node.js 20.19+ or 22.12+"));
  EXPECT_THAT(r.err, ::testing::HasSubstr("first on PATH"));
  EXPECT_THAT(r.err, ::testing::HasSubstr("npm_config_registry="));
  EXPECT_THAT(r.err, ::testing::HasSubstr("npm_config_cafile="));
  EXPECT_THAT(r.err, ::testing::Not(::testing::ContainsRegex("npm (error|ERR!) +at ")));
  // Nothing half-made stays behind for the next try.
  EXPECT_EQ(names_in(dir / "tools"), std::vector<std::string>{});
}

}  // namespace
}  // namespace kelto::test
