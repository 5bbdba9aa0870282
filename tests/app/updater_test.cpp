// The updater's Qt-free parts: versions, the manifest, minisign signatures
// made by the minisign program itself, and packages that must never reach
// outside their folder or leave a half-installed version behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "support.h"
#include "updater/updater.h"

namespace kelto::test {
namespace {

using namespace kelto::updater;

// ---- package building -----------------------------------------------------

struct Entry {
  // Path stored in the 100-byte ustar name field; longer names are cut at 100 bytes, so test paths
  // must stay short.
  std::string name;
  // Ustar type flag: '0' regular file, '1' hard link, '2' symbolic link, '3' character device, '5'
  // directory. Only '0' carries data bytes in the archive.
  char type = '0';
  std::string data;  // file bytes, or the link target
  // Octal literal as written to the header; 0644 gives "0000644".
  unsigned mode = 0644;
};

// Writes v as zero-padded octal in the first n-1 bytes and a NUL in the last. For example, n=8 and
// v=0755 gives "0000755\0".
void octal_field(char* p, size_t n, uint64_t v) {
  std::string s = fmt::format("{:0{}o}", v, n - 1);
  std::memcpy(p, s.data(), n - 1);
  p[n - 1] = 0;
}

// Builds an uncompressed ustar archive by hand, so tests can make entries that a normal tar tool
// would refuse or rewrite (absolute paths, "..", devices, duplicates).
std::string tar_of(const std::vector<Entry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    char h[512] = {};
    std::memcpy(h, e.name.data(), std::min<size_t>(e.name.size(), 100));
    // Standard ustar offsets: mode at 100, uid 108, gid 116, size 124, mtime 136, checksum 148,
    // type 156, link name 157, magic 257, version 263.
    octal_field(h + 100, 8, e.mode);
    octal_field(h + 108, 8, 0);
    octal_field(h + 116, 8, 0);
    bool has_data = e.type == '0';
    // Links and folders record size 0, so a reader takes no data blocks after their header.
    octal_field(h + 124, 12, has_data ? e.data.size() : 0);
    octal_field(h + 136, 12, 0);
    h[156] = e.type;
    // For links the data field holds the target, which goes into the link name field instead of
    // the body.
    if (e.type == '1' || e.type == '2') std::memcpy(h + 157, e.data.data(), std::min<size_t>(e.data.size(), 100));
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    // The checksum is summed with its own field set to eight spaces, as the ustar format requires.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (char c : h) sum += static_cast<unsigned char>(c);
    // Only 7 bytes are written, six digits and a NUL, so byte 155 keeps its space from the memset.
    octal_field(h + 148, 7, sum);
    out.append(h, 512);
    if (has_data) {
      out += e.data;
      // Pads the body to a 512-byte boundary; 5 bytes of data get 507 zero bytes, and 512 bytes
      // get none thanks to the outer modulo.
      out.append((512 - e.data.size() % 512) % 512, '\0');
    }
  }
  // Two zero blocks mark the end of the archive.
  out.append(1024, '\0');
  return out;
}

// Compresses in a single deflate call. 16 + MAX_WBITS asks zlib for a gzip wrapper rather than a
// zlib one, so the result is a real .tar.gz.
std::string gzip(const std::string& raw) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound plus some slack makes the buffer large enough that Z_FINISH completes in one
  // call; the string is then cut to total_out.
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

// The smallest valid program entry: an executable named kelto. Packages without it, or with it at
// 0644, are refused further down.
const Entry KELTO{"kelto", '0', "#!/bin/sh\necho new\n", 0755};

std::string list_of(const std::vector<std::string>& files) {
  // FILE_LIST_HEADER must be the first line; the refusal cases check both a missing header and a
  // list without one.
  std::string out = std::string(FILE_LIST_HEADER) + "\n";
  for (const auto& f : files) out += f + "\n";
  return out;
}

// A release package: its files in one top folder, with the list of them
// (unless `list` gives other text for it, or nullptr for none).
std::string package_of(std::vector<Entry> files, const char* list = "", const std::string& top = "kelto") {
  // Takes files by value, so prefixing names here does not change the caller's entries.
  std::vector<std::string> names;
  for (auto& e : files) {
    // Folders are left out of the generated list; only files and links are named.
    if (e.type != '5') names.push_back(e.name);
    e.name = top + "/" + e.name;
    // Hard link targets are archive paths, so they take the top folder too. Symlink targets stay
    // relative to the link's own folder and are left as given.
    if (e.type == '1') e.data = top + "/" + e.data;
  }
  // An empty `list` makes the list from the names; any other text is used verbatim; nullptr adds
  // no list entry.
  if (list) files.push_back({top + "/" + std::string(FILE_LIST), '0', *list ? std::string(list) : list_of(names)});
  return gzip(tar_of(files));
}

// An installed copy of kelto: the files and their list.
void install_at(const fs::path& root, const std::map<std::string, std::string>& files) {
  // Map order is sorted, so the written list is sorted as well, and it does not name FILE_LIST
  // itself.
  std::vector<std::string> names;
  for (const auto& [name, bytes] : files) {
    write_file(root / name, bytes);
    names.push_back(name);
  }
  // The program is made executable, as install_package expects it to be in a package.
  fs::permissions(root / "kelto", fs::perms(0755));
  write_file(root / std::string(FILE_LIST), list_of(names));
}

// Every file under a folder with its bytes (links as "-> target"): the
// installed folder must match this byte for byte after a refused update.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // Regular files record their bytes plus "|" and their permission bits in octal, so a changed
  // mode shows up as a difference. Folders record "/".
  std::map<std::string, std::string> out;
  // The iterator does not follow directory links by default, so a link leading out of the folder
  // is recorded only by its target text.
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
  // Each pair is also checked in reverse, so the comparison must be antisymmetric.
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
  // The cases follow semantic-version precedence. Fields compare as numbers (1.10.0 > 1.9.9), a
  // leading "v" is accepted, a pre-release sorts below its release, more pre-release fields sort
  // higher, alphanumeric identifiers beat numeric ones, 2 < 10 numerically, and "+build" is
  // ignored.
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} vs {}", c.a, c.b));
    auto r = compare_versions(c.a, c.b);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.order);
    EXPECT_EQ(*compare_versions(c.b, c.a), -c.order);
  }
  // Refused: too few or too many fields, leading zeros in numbers or numeric pre-release parts,
  // non-digits, empty input, and an empty pre-release.
  for (const char* bad : {"1.2", "1.2.3.4", "01.2.3", "1.2.x", "", "1.2.3-", "1.2.3-01"})
    EXPECT_FALSE(compare_versions(bad, "1.0.0").has_value()) << bad;
}

TEST(UpdateManifest, OffersOnlyANewerHttpsPackageForThisPlatform) {
  // Doubled braces are fmt escapes for literal JSON braces; the notes contain an escaped newline
  // and non-ASCII text, which must come back decoded.
  auto manifest = [](const char* version, const char* url) {
    return fmt::format(R"({{"version":"{}","notes":"- 빠름\n- 정확","pub_date":"2026-12-01T00:00:00Z",
      "platforms":{{"linux-x86_64":{{"url":"{}","signature":"c2ln"}},"darwin-aarch64":{{"url":"https://x/y","signature":"s"}}}}}})",
                       version, url);
  };
  auto m = parse_manifest(manifest("0.1.0", "https://h.example/k.tar.gz"));
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->notes, "- 빠름\n- 정확");
  // The test expects the running build's platform key to be linux-x86_64, since that is the entry
  // it gets offered.
  auto offer = offer_from(*m, "0.0.15");
  ASSERT_TRUE(offer.ok());
  ASSERT_TRUE(offer->has_value());
  EXPECT_EQ((*offer)->version, "0.1.0");
  EXPECT_EQ((*offer)->package.url, "https://h.example/k.tar.gz");

  // Same or older is not an error: the result is ok but empty, meaning no update.
  for (const char* same_or_older : {"0.1.0", "0.2.0", "1.0.0"}) {
    auto none = offer_from(*m, same_or_older);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value()) << same_or_older;
  }
  // A plain-http package URL makes the whole offer fail, rather than yield no offer.
  EXPECT_FALSE(offer_from(*parse_manifest(manifest("0.1.0", "http://h.example/k.tar.gz")), "0.0.15").ok());
  auto other = parse_manifest(R"({"version":"9.0.0","platforms":{"darwin-aarch64":{"url":"https://x","signature":"s"}}})");
  ASSERT_TRUE(other.ok());
  // A newer version with no entry for this platform is an error, not a silent "no update".
  EXPECT_FALSE(offer_from(*other, "0.0.15").ok());

  // Refused: empty text, a non-object, a bad version, no platforms, a platform entry without a
  // signature, and a repeated "version" key.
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
  // -G generates a key pair, -W stores the secret key without a password so nothing prompts, and
  // -f overwrites earlier files in the scratch folder.
  auto r = process::run({"minisign", "-G", "-W", "-f", "-p", k.pub.string(), "-s", k.sec.string()});
  EXPECT_TRUE(r.success()) << r.err;
  k.pub_text = read_file(k.pub);
  return k;
}

// The trusted comment is given with -t; check_signed_release later reads version and platform
// fields from such text. -l asks for a legacy (non-prehashed) signature.
std::string sign(const Keys& k, const fs::path& file, bool legacy = false) {
  std::vector<std::string> argv{"minisign", "-S",        "-s", k.sec.string(), "-m", file.string(),
                                "-t",       "version:9.9.9 platform:linux-x86_64 file:p.tar.gz"};
  if (legacy) argv.push_back("-l");
  auto r = process::run(argv);
  EXPECT_TRUE(r.success()) << r.err;
  // minisign writes the signature beside the file with a ".minisig" suffix.
  return read_file(file.string() + ".minisig");
}

std::string base64(const std::string& s) {
  // -w0 turns off line wrapping, so the result is one line. The lambda is called at once to build
  // the options that feed s on stdin.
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
    // On success verify_signature returns the trusted comment, which is covered by the signature.
    EXPECT_EQ(verify_signature(package, sig, *key).value(), "version:9.9.9 platform:linux-x86_64 file:p.tar.gz");
    // A base64-wrapped signature file is accepted as well as the raw text, as are legacy
    // signatures.
    EXPECT_TRUE(verify_signature(package, base64(sig), *key).ok());
    EXPECT_TRUE(verify_signature(package, legacy_sig, *key).ok());
  }
  auto key = *parse_public_key(base64(keys.pub_text));

  std::string changed = package;
  // Flipping one bit in the middle byte must be caught by the signature check, not by gzip.
  changed[changed.size() / 2] ^= 1;
  EXPECT_EQ(verify_signature(changed, sig, key).error(), "패키지 서명이 맞지 않습니다");
  EXPECT_FALSE(verify_signature(package.substr(0, package.size() - 1), sig, key).ok());
  // A signature by another key is refused with its own error, separate from a bad signature.
  EXPECT_EQ(verify_signature(package, sig, *parse_public_key(other.pub_text)).error(),
            "패키지 서명의 키가 설정된 키와 다릅니다");
  std::string forged = sig;
  // 13 is the length of "version:9.9.9"; the edited comment still parses, so only the global
  // signature over the comment can catch it.
  forged.replace(forged.find("version:9.9.9"), 13, "version:9.9.8");
  EXPECT_EQ(verify_signature(package, forged, key).error(), "패키지 서명의 신뢰 주석이 맞지 않습니다");
  EXPECT_FALSE(verify_signature(package, "untrusted comment: x\nAAAA\n", key).ok());
  EXPECT_FALSE(parse_public_key("not a key").ok());
}

// An empty key or signature (a manifest with "signature": "") once reached
// the base64 decoder as a null buffer; it is refused before any decoding.
TEST(UpdateSignature, EmptyKeyOrSignatureRefusedBeforeDecoding) {
  fs::path dir = scratch_dir();
  Keys keys = make_keys(dir, "release");
  auto key = *parse_public_key(keys.pub_text);
  // Whitespace-only text counts as empty and gets the empty-input error, not a format error.
  for (const char* empty : {"", " ", "\n", "\r\n\t"}) {
    SCOPED_TRACE(testing::PrintToString(empty));
    EXPECT_EQ(parse_public_key(empty).error(), "업데이트 서명 공개 키가 비어 있습니다");
    EXPECT_EQ(verify_signature("bytes", empty, key).error(), "패키지 서명이 비어 있습니다");
  }
  // Empty lines inside a signature file are refused as its form.
  EXPECT_EQ(verify_signature("bytes", "untrusted comment: x\n\ntrusted comment: y\n\n", key).error(),
            "패키지 서명의 형식이 올바르지 않습니다");
  // Blank lines are format errors for keys as well as signatures.
  EXPECT_EQ(parse_public_key("untrusted comment: x\n\n").error(), "업데이트 서명 공개 키의 형식이 올바르지 않습니다");
}

// The manifest's version is not signed; the trusted comment is. A package
// of an older release, offered under a newer manifest version, is refused.
TEST(UpdateSignature, SignedVersionMustBeTheOfferAndNewer) {
  // Each case checks a trusted comment against the offered version, with "0.0.15" as the running
  // version.
  struct Case {
    const char* comment;
    const char* offered;
    const char* error_part;  // nullptr: accepted
  } cases[] = {
      {"version:0.1.0 platform:linux-x86_64", "0.1.0", nullptr},
      {"timestamp:1765000000\tversion:0.1.0\tplatform:linux-x86_64\tfile:k.tar.gz", "v0.1.0", nullptr},
      {"version:0.0.1 platform:linux-x86_64", "9.9.9", "다릅니다"},    // the downgrade
      {"version:0.0.1 platform:linux-x86_64", "0.0.1", "새롭지 않습니다"},  // older, offered as itself
      {"version:0.0.15 platform:linux-x86_64", "0.0.15", "새롭지 않습니다"},
      {"version:0.1.0 platform:darwin-aarch64", "0.1.0", "다른 플랫폼"},
      {"platform:linux-x86_64", "0.1.0", "버전이 없습니다"},
      {"version:0.1.0", "0.1.0", "플랫폼이 없습니다"},
      {"version:0.1.0 version:0.0.1 platform:linux-x86_64", "0.1.0", "두 번"},
      {"kelto 0.1.0", "0.1.0", "버전이 없습니다"},
      {"version:x platform:linux-x86_64", "0.1.0", "다릅니다"},
  };
  // Accepted comments may separate fields with spaces or tabs and carry extra fields; the offered
  // version may have a "v" prefix.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    // Order of cases: the signed version must equal the offer, then be newer than the running
    // version. A version equal to the running one is refused as not newer.
    Status r = check_signed_release(c.comment, c.offered, "0.0.15");
    if (!c.error_part) {
      EXPECT_TRUE(r.ok()) << r.error();
      continue;
    }
    ASSERT_FALSE(r.ok());
    // Only a part of each error text is matched, so messages can change around it.
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
  }
}

// ---- unpacking and installing --------------------------------------------

TEST(UpdatePackage, UnpacksFilesFoldersAndInnerLinks) {
  fs::path dir = scratch_dir() / "out";
  fs::create_directories(dir);
  // "./share/" with a leading "./" and a trailing slash must end up as the share folder.
  // share/current links to a sibling folder, and lib/libx.hard is a hard link by archive path.
  std::string tgz = gzip(tar_of({KELTO,
                                 {"./share/", '5', "", 0755},
                                 {"share/icons/kelto.svg", '0', "<svg/>", 0644},
                                 {"kelto-hook", '0', "hook", 0755},
                                 {"share/current", '2', "icons"},
                                 {"lib/libx.so.1", '0', "x", 0644},
                                 {"lib/libx.so", '2', "libx.so.1"},
                                 {"lib/libx.hard", '1', "lib/libx.so.1"}}));
  auto r = unpack_tar_gz(tgz, dir);
  ASSERT_TRUE(r.ok()) << r.error();
  // Read through the relative folder link, showing it was created relative to its own folder.
  EXPECT_EQ(read_file(dir / "share/current/kelto.svg"), "<svg/>");
  EXPECT_EQ(read_file(dir / "lib/libx.so"), "x");
  // A hard link to an entry inside the folder is taken.
  EXPECT_EQ(fs::hard_link_count(dir / "lib/libx.hard"), 2u);
  // Mode bits come from the header: 0755 keeps owner exec, 0644 does not.
  EXPECT_EQ(fs::status(dir / "kelto").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(fs::status(dir / "share/icons/kelto.svg").permissions() & fs::perms::owner_exec, fs::perms::none);
}

TEST(UpdatePackage, RefusedPackagesLeaveTheInstalledFolderByteForByte) {
  fs::path base = scratch_dir();
  fs::path root = base / "app";
  install_at(root, {{"kelto", "#!/bin/sh\necho old\n"}, {"share/notes.txt", "old"}});
  // A link that stays inside the folder, added to the list, so the install is still kelto's own
  // and the refusals below come from the package itself.
  fs::create_symlink("notes.txt", root / "share/link");
  {
    std::string list = read_file(root / std::string(FILE_LIST));
    write_file(root / std::string(FILE_LIST), list + "share/link\n");
  }
  auto before = snapshot(root);

  // A valid tar whose raw and gzip forms are reused: half of the gzip gives a truncated download,
  // and the raw tar gives the not-gzip case.
  std::string good_tar = tar_of({{"kelto/kelto", '0', "x", 0755}});
  std::string good = gzip(good_tar);
  struct Case {
    const char* what;
    std::string archive;
    const char* error_part;
  } cases[] = {
      {"climbs out", package_of({KELTO, {"../../evil", '0', "x"}}), "폴더 밖"},
      {"climbs inside a name", package_of({KELTO, {"share/../../../evil", '0', "x"}}), "폴더 밖"},
      {"absolute", gzip(tar_of({KELTO, {"/tmp/kelto-evil", '0', "x"}})), "폴더 밖"},
      {"link out", package_of({KELTO, {"up", '2', "../../.."}}), "링크"},
      {"absolute link", package_of({KELTO, {"etc", '2', "/etc"}}), "링크"},
      {"through a link", package_of({KELTO, {"d", '5', "", 0755}, {"l", '2', "d"}, {"l/f", '0', "x"}}), "링크를 거쳐"},
      {"hard link out", gzip(tar_of({{"kelto/kelto", '0', "x", 0755}, {"kelto/h", '1', "../app/kelto"}})), "링크"},
      {"device", package_of({KELTO, {"dev", '3', ""}}), "풀 수 없는"},
      {"twice the same file", package_of({KELTO, KELTO}), "File exists"},
      {"truncated download", good.substr(0, good.size() / 2), "잘렸"},
      {"not gzip", good_tar, "압축"},
      {"no program", package_of({{"share/x", '0', "x"}}), "kelto"},
      {"program not executable", package_of({{"kelto", '0', "x", 0644}}), "kelto가 없습니다"},
      // The package's own shape: one folder, listing exactly its files.
      {"files at the top, no folder", gzip(tar_of({KELTO, {std::string(FILE_LIST), '0', list_of({"kelto"})}})),
       "폴더 하나"},
      {"two folders", gzip(tar_of({{"a/kelto", '0', "x", 0755}, {"b/kelto", '0', "x", 0755}})), "폴더 하나"},
      {"no list", package_of({KELTO}, nullptr), "파일 목록"},
      {"a list without its header", package_of({KELTO}, "kelto\n"), "첫 줄"},
      {"a file left off the list", package_of({KELTO, {"extra", '0', "x"}}, "# kelto package files\nkelto\n"), "extra"},
      {"a listed file missing", package_of({KELTO}, "# kelto package files\nkelto\nkelto-hook\n"), "kelto-hook"},
      {"a list that climbs", package_of({KELTO}, "# kelto package files\nkelto\n../x\n"), "올바르지 않은 경로"},
  };
  // After every refusal the installed folder must be unchanged, and base must hold nothing but
  // "app", so no staging folder may remain beside it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = install_package(c.archive, root);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    EXPECT_EQ(snapshot(root), before);
    EXPECT_EQ(names_in(base), std::vector<std::string>{"app"});  // nothing left beside it
  }
  // The absolute entry must not have been written at its absolute path either.
  EXPECT_FALSE(fs::exists("/tmp/kelto-evil"));
}

// The folder of the running program is exchanged only when it is kelto's
// own install. Run from ~/.local/bin beside the user's own programs, or from
// a build folder, the exchange once took every other file with it.
TEST(UpdatePackage, AFolderThatIsNotKeltosOwnIsNeverReplaced) {
  // One package is reused for every case; each case gets its own folder under base, named after
  // its description.
  fs::path base = scratch_dir();
  std::string pkg = package_of({KELTO, {"kelto-hook", '0', "hook", 0755}});
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    const char* error_part;
  } cases[] = {
      {"a bin folder shared with other programs",
       [](const fs::path& root) {
         write_file(root / "kelto", "old");
         write_file(root / "kelto-hook", "old hook");
         write_file(root / "mytool", "mine");
         write_file(root / "notes.txt", "my notes");
         write_file(root / "helpers/run.sh", "mine too");
       },
       "파일 목록(kelto-files.txt)이 없습니다"},
      {"our install with the user's file put in",
       [](const fs::path& root) {
         install_at(root, {{"kelto", "old"}, {"kelto-hook", "old hook"}});
         write_file(root / "notes.txt", "my notes");
       },
       "notes.txt"},
      {"our install with a folder of the user's",
       [](const fs::path& root) {
         install_at(root, {{"kelto", "old"}, {"share/icon.svg", "<svg/>"}});
         write_file(root / "share/mine/x", "mine");
       },
       "share/mine"},
      {"a list that does not name the running program",
       [](const fs::path& root) {
         write_file(root / "kelto", "old");
         write_file(root / std::string(FILE_LIST), list_of({"kelto-hook"}));
       },
       "실행 중인 프로그램"},
      {"a list that is no list",
       [](const fs::path& root) {
         write_file(root / "kelto", "old");
         write_file(root / std::string(FILE_LIST), "kelto\n");
       },
       "첫 줄"},
  };
  // Running own_install_files alone gives the same error as install_package, so this refusal comes
  // from the ownership check on the existing folder.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path root = base / c.what;
    c.make(root);
    auto before = snapshot(root);
    auto r = install_package(pkg, root);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    EXPECT_EQ(snapshot(root), before);
    EXPECT_EQ(own_install_files(root, "kelto").error(), r.error());
  }
  // One entry per case folder in base and nothing else: a refused install leaves no staging folder
  // behind.
  EXPECT_EQ(names_in(base).size(), std::size(cases));  // nothing left beside them
}

TEST(UpdatePackage, InstallReplacesOurFolderAndRemovesOnlyWhatTheOldListNamed) {
  fs::path base = scratch_dir();
  fs::path root = base / "kelto";
  // The old install has files the new package lacks, so it shows the removal of what the old list
  // named, including the folder lib once it is empty.
  install_at(root, {{"kelto", "old"}, {"kelto-hook", "old hook"}, {"share/old.svg", "old"}, {"lib/gone.so", "x"}});
  ::chmod(root.c_str(), 0750);
  auto own = own_install_files(root, "kelto");
  ASSERT_TRUE(own.ok()) << own.error();
  auto r = install_package(package_of({KELTO, {"kelto-hook", '0', "hook", 0755}, {"share/new.svg", '0', "<svg/>"}}), root);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_file(root / "kelto"), KELTO.data);
  EXPECT_EQ(read_file(root / "kelto-hook"), "hook");
  // share/old.svg and lib/gone.so are gone, and only new.svg remains in share.
  EXPECT_EQ(names_in(root), (std::vector<std::string>{"kelto", "kelto-files.txt", "kelto-hook", "share"}));
  EXPECT_EQ(names_in(root / "share"), std::vector<std::string>{"new.svg"});
  // The folder's own 0750 mode survives the exchange; the new folder does not keep a default mode.
  EXPECT_EQ(fs::status(root).permissions(), fs::perms(0750));
  EXPECT_EQ(names_in(base), std::vector<std::string>{"kelto"});
  // The new install is ours in turn: the next update finds it so.
  EXPECT_TRUE(own_install_files(root, "kelto").ok());
}

// A listed link standing where the list has a folder (a hand-made or
// tampered install): the copy does not update itself, and a removal by
// that list removes the link, never what lies behind it.
TEST(UpdatePackage, AListedPathThroughALinkKeepsWhatTheLinkLeadsTo) {
  // share is a link to a folder outside the install, and the list names a file reached through it.
  fs::path base = scratch_dir();
  fs::path root = base / "kelto";
  fs::path outside = base / "elsewhere";
  write_file(outside / "precious.txt", "the user's");
  write_file(root / "kelto", "old");
  fs::permissions(root / "kelto", fs::perms(0755));
  fs::create_symlink(outside, root / "share");
  const std::string list = list_of({"kelto", "share/precious.txt", "share"});
  write_file(root / std::string(FILE_LIST), list);

  auto own = own_install_files(root, "kelto");
  // The ownership check resolves the listed path, finds that it passes through a link, and reports
  // both that path and the link.
  ASSERT_FALSE(own.ok());
  EXPECT_NE(own.error().find("share/precious.txt"), std::string::npos) << own.error();
  EXPECT_NE(own.error().find("링크"), std::string::npos) << own.error();
  auto before = snapshot(root);
  ASSERT_FALSE(install_package(package_of({KELTO}), root).ok());
  EXPECT_EQ(snapshot(root), before);

  // remove_listed is called directly with the same list, to show what a removal by that list would
  // do.
  remove_listed(root, *parse_file_list(list));
  EXPECT_EQ(read_file(outside / "precious.txt"), "the user's");
  // The link itself is removed without following it; precious.txt outside is untouched.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "share")));
  // Every entry in the folder was listed, so the folder itself is removed once it is empty.
  EXPECT_FALSE(fs::exists(root));
}

// What the old version's folder is emptied by: its own list, never more.
TEST(UpdatePackage, RemovingAnOldVersionKeepsWhatItsListDoesNotName) {
  fs::path root = scratch_dir() / "old";
  // remove_listed gets a list that matches the installed files. A file added afterwards is not on
  // it.
  install_at(root, {{"kelto", "old"}, {"share/a/b.svg", "x"}});
  write_file(root / "share/a/mine.txt", "came in meanwhile");
  remove_listed(root, *parse_file_list(list_of({"kelto", "share/a/b.svg"})));
  EXPECT_EQ(read_file(root / "share/a/mine.txt"), "came in meanwhile");
  EXPECT_FALSE(fs::exists(root / "kelto"));
  // The list file goes too, though the given list does not name it.
  EXPECT_FALSE(fs::exists(root / std::string(FILE_LIST)));
  // An empty list removes nothing more; the unlisted file keeps its folder and the root from being
  // removed.
  remove_listed(root, {});
  EXPECT_TRUE(fs::exists(root / "share/a/mine.txt"));
}

}  // namespace
}  // namespace kelto::test
