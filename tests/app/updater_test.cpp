// The updater's Qt-free parts: versions, the manifest, minisign signatures
// made by the minisign program itself, and packages that must never reach
// outside their folder or leave a half-installed version behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstring>
#include <map>

#include <fmt/format.h>

#include "support.h"
#include "updater/updater.h"

namespace kelto::test {
namespace {

using namespace kelto::updater;

// ---- package building -----------------------------------------------------

struct Entry {
  std::string name;
  char type = '0';
  std::string data;  // file bytes, or the link target
  unsigned mode = 0644;
};

void octal_field(char* p, size_t n, uint64_t v) {
  std::string s = fmt::format("{:0{}o}", v, n - 1);
  std::memcpy(p, s.data(), n - 1);
  p[n - 1] = 0;
}

std::string tar_of(const std::vector<Entry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    char h[512] = {};
    std::memcpy(h, e.name.data(), std::min<size_t>(e.name.size(), 100));
    octal_field(h + 100, 8, e.mode);
    octal_field(h + 108, 8, 0);
    octal_field(h + 116, 8, 0);
    bool has_data = e.type == '0';
    octal_field(h + 124, 12, has_data ? e.data.size() : 0);
    octal_field(h + 136, 12, 0);
    h[156] = e.type;
    if (e.type == '1' || e.type == '2') std::memcpy(h + 157, e.data.data(), std::min<size_t>(e.data.size(), 100));
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (char c : h) sum += static_cast<unsigned char>(c);
    octal_field(h + 148, 7, sum);
    out.append(h, 512);
    if (has_data) {
      out += e.data;
      out.append((512 - e.data.size() % 512) % 512, '\0');
    }
  }
  out.append(1024, '\0');
  return out;
}

std::string gzip(const std::string& raw) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, raw.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = raw.size();
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = out.size();
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

const Entry KELTO{"kelto", '0', "#!/bin/sh\necho new\n", 0755};

// Every file under a folder with its bytes (links as "-> target"): the
// installed folder must match this byte for byte after a refused update.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).string();
    if (e.is_symlink())
      out[rel] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_regular_file())
      out[rel] = read_file(e.path()) + fmt::format("|{:o}", static_cast<unsigned>(fs::status(e.path()).permissions()));
    else
      out[rel] = "/";
  }
  return out;
}

// ---- versions and manifest ------------------------------------------------

TEST(UpdateVersions, Order) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"1.2.3", "1.2.3", 0},       {"1.2.4", "1.2.3", 1},          {"1.10.0", "1.9.9", 1},
      {"v2.0.0", "1.99.99", 1},    {"1.0.0-alpha", "1.0.0", -1},   {"1.0.0-alpha.1", "1.0.0-alpha", 1},
      {"1.0.0-alpha.beta", "1.0.0-alpha.1", 1}, {"1.0.0-2", "1.0.0-10", -1}, {"1.0.0+build.5", "1.0.0", 0},
      {"0.0.16", "0.0.15", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} vs {}", c.a, c.b));
    auto r = compare_versions(c.a, c.b);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.order);
    EXPECT_EQ(*compare_versions(c.b, c.a), -c.order);
  }
  for (const char* bad : {"1.2", "1.2.3.4", "01.2.3", "1.2.x", "", "1.2.3-", "1.2.3-01"})
    EXPECT_FALSE(compare_versions(bad, "1.0.0").has_value()) << bad;
}

TEST(UpdateManifest, OffersOnlyANewerHttpsPackageForThisPlatform) {
  auto manifest = [](const char* version, const char* url) {
    return fmt::format(R"({{"version":"{}","notes":"- 빠름\n- 정확","pub_date":"2026-12-01T00:00:00Z",
      "platforms":{{"linux-x86_64":{{"url":"{}","signature":"c2ln"}},"darwin-aarch64":{{"url":"https://x/y","signature":"s"}}}}}})",
                       version, url);
  };
  auto m = parse_manifest(manifest("0.1.0", "https://h.example/k.tar.gz"));
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->notes, "- 빠름\n- 정확");
  auto offer = offer_from(*m, "0.0.15");
  ASSERT_TRUE(offer.ok());
  ASSERT_TRUE(offer->has_value());
  EXPECT_EQ((*offer)->version, "0.1.0");
  EXPECT_EQ((*offer)->package.url, "https://h.example/k.tar.gz");

  for (const char* same_or_older : {"0.1.0", "0.2.0", "1.0.0"}) {
    auto none = offer_from(*m, same_or_older);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value()) << same_or_older;
  }
  EXPECT_FALSE(offer_from(*parse_manifest(manifest("0.1.0", "http://h.example/k.tar.gz")), "0.0.15").ok());
  auto other = parse_manifest(R"({"version":"9.0.0","platforms":{"darwin-aarch64":{"url":"https://x","signature":"s"}}})");
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(offer_from(*other, "0.0.15").ok());

  for (const char* bad : {"", "[]", R"({"version":"x","platforms":{}})", R"({"version":"1.0.0"})",
                          R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://x"}}})",
                          R"({"version":"1.0.0","version":"2.0.0","platforms":{}})"})
    EXPECT_FALSE(parse_manifest(bad).ok()) << bad;
}

// ---- signatures -----------------------------------------------------------

struct Keys {
  fs::path pub, sec;
  std::string pub_text;
};

Keys make_keys(const fs::path& dir, const std::string& name) {
  Keys k{dir / (name + ".pub"), dir / (name + ".key"), {}};
  auto r = process::run({"minisign", "-G", "-W", "-f", "-p", k.pub.string(), "-s", k.sec.string()});
  EXPECT_TRUE(r.success()) << r.err;
  k.pub_text = read_file(k.pub);
  return k;
}

std::string sign(const Keys& k, const fs::path& file, bool legacy = false) {
  std::vector<std::string> argv{"minisign", "-S", "-s", k.sec.string(), "-m", file.string(), "-t", "kelto 9.9.9"};
  if (legacy) argv.push_back("-l");
  auto r = process::run(argv);
  EXPECT_TRUE(r.success()) << r.err;
  return read_file(file.string() + ".minisig");
}

std::string base64(const std::string& s) {
  auto r = process::run({"base64", "-w0"}, [&] {
    process::Options o;
    o.stdin_data = s;
    return o;
  }());
  return r.out;
}

TEST(UpdateSignature, MinisignSignaturesCheckedWithTheKeyAndTheTrustedComment) {
  fs::path dir = scratch_dir();
  Keys keys = make_keys(dir, "release");
  Keys other = make_keys(dir, "other");
  std::string package = gzip(tar_of({KELTO}));
  write_file(dir / "p.tar.gz", package);
  std::string sig = sign(keys, dir / "p.tar.gz");
  std::string legacy_sig = sign(keys, dir / "p.tar.gz", true);

  // The key as the build setting holds it (base64 of the key file) or as the file.
  for (const std::string& key_text : {base64(keys.pub_text), keys.pub_text}) {
    auto key = parse_public_key(key_text);
    ASSERT_TRUE(key.ok()) << key.error();
    EXPECT_TRUE(verify_signature(package, sig, *key).ok());
    EXPECT_TRUE(verify_signature(package, base64(sig), *key).ok());
    EXPECT_TRUE(verify_signature(package, legacy_sig, *key).ok());
  }
  auto key = *parse_public_key(base64(keys.pub_text));

  std::string changed = package;
  changed[changed.size() / 2] ^= 1;
  EXPECT_EQ(verify_signature(changed, sig, key).error(), "패키지 서명이 맞지 않습니다");
  EXPECT_FALSE(verify_signature(package.substr(0, package.size() - 1), sig, key).ok());
  EXPECT_EQ(verify_signature(package, sig, *parse_public_key(other.pub_text)).error(),
            "패키지 서명의 키가 설정된 키와 다릅니다");
  std::string forged = sig;
  forged.replace(forged.find("kelto 9.9.9"), 11, "kelto 9.9.8");
  EXPECT_EQ(verify_signature(package, forged, key).error(), "패키지 서명의 신뢰 주석이 맞지 않습니다");
  EXPECT_FALSE(verify_signature(package, "", key).ok());
  EXPECT_FALSE(verify_signature(package, "untrusted comment: x\nAAAA\n", key).ok());

  EXPECT_FALSE(parse_public_key("").ok());
  EXPECT_FALSE(parse_public_key("not a key").ok());
}

// ---- unpacking and installing --------------------------------------------

TEST(UpdatePackage, UnpacksFilesFoldersAndInnerLinks) {
  fs::path dir = scratch_dir() / "out";
  fs::create_directories(dir);
  std::string tgz = gzip(tar_of({KELTO,
                                 {"./share/", '5', "", 0755},
                                 {"share/icons/kelto.svg", '0', "<svg/>", 0644},
                                 {"kelto-hook", '0', "hook", 0755},
                                 {"share/current", '2', "icons"},
                                 {"lib/libx.so.1", '0', "x", 0644},
                                 {"lib/libx.so", '2', "libx.so.1"}}));
  auto r = unpack_tar_gz(tgz, dir);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_file(dir / "share/current/kelto.svg"), "<svg/>");
  EXPECT_EQ(read_file(dir / "lib/libx.so"), "x");
  EXPECT_EQ(fs::status(dir / "kelto").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(fs::status(dir / "share/icons/kelto.svg").permissions() & fs::perms::owner_exec, fs::perms::none);
}

TEST(UpdatePackage, RefusedPackagesLeaveTheInstalledFolderByteForByte) {
  fs::path base = scratch_dir();
  fs::path root = base / "app";
  write_file(root / "kelto", "#!/bin/sh\necho old\n");
  fs::permissions(root / "kelto", fs::perms(0755));
  write_file(root / "share/notes.txt", "old");
  fs::create_symlink("notes.txt", root / "share/link");
  auto before = snapshot(root);

  std::string good_tar = tar_of({KELTO, {"share/x", '0', "x"}});
  std::string good = gzip(good_tar);
  struct Case {
    const char* what;
    std::string archive;
    const char* error_part;
  } cases[] = {
      {"climbs out", gzip(tar_of({KELTO, {"../evil", '0', "x"}})), "폴더 밖"},
      {"climbs inside a name", gzip(tar_of({KELTO, {"share/../../evil", '0', "x"}})), "폴더 밖"},
      {"absolute", gzip(tar_of({KELTO, {"/tmp/kelto-evil", '0', "x"}})), "폴더 밖"},
      {"link out", gzip(tar_of({KELTO, {"up", '2', "../.."}})), "링크"},
      {"absolute link", gzip(tar_of({KELTO, {"etc", '2', "/etc"}})), "링크"},
      {"through a link", gzip(tar_of({KELTO, {"d", '5', "", 0755}, {"l", '2', "d"}, {"l/f", '0', "x"}})), "링크를 거쳐"},
      {"hard link out", gzip(tar_of({KELTO, {"h", '1', "../app/kelto"}})), "링크"},
      {"device", gzip(tar_of({KELTO, {"dev", '3', ""}})), "풀 수 없는"},
      {"twice the same file", gzip(tar_of({KELTO, KELTO})), "File exists"},
      {"truncated download", good.substr(0, good.size() / 2), "잘렸"},
      {"not gzip", good_tar, "압축"},
      {"no program", gzip(tar_of({{"share/x", '0', "x"}})), "kelto가 없습니다"},
      {"program not executable", gzip(tar_of({{"kelto", '0', "x", 0644}})), "kelto가 없습니다"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = install_package(c.archive, root);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    EXPECT_EQ(snapshot(root), before);
    EXPECT_EQ(names_in(base), std::vector<std::string>{"app"});  // nothing left beside it
  }
  EXPECT_FALSE(fs::exists("/tmp/kelto-evil"));
}

TEST(UpdatePackage, InstallSwapsTheWholeFolder) {
  fs::path base = scratch_dir();
  fs::path root = base / "app";
  write_file(root / "kelto", "old");
  write_file(root / "only-old", "gone after the update");
  auto r = install_package(gzip(tar_of({KELTO, {"kelto-hook", '0', "hook", 0755}})), root);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_file(root / "kelto"), KELTO.data);
  EXPECT_EQ(names_in(root), (std::vector<std::string>{"kelto", "kelto-hook"}));
  EXPECT_EQ(names_in(base), std::vector<std::string>{"app"});
}

}  // namespace
}  // namespace kelto::test
