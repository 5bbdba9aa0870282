// The native updater's Qt-free parts: the manifest, version order, the
// minisign check and the unpacking and swap of a package. Fetching over
// HTTPS and restarting live in the Qt layer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/result.h"

namespace kelto::updater {

namespace fs = std::filesystem;

// The platform key of this build in the manifest's `platforms`.
inline constexpr std::string_view PLATFORM = "linux-x86_64";

struct PackageRef {
  std::string url;        // https only
  std::string signature;  // the minisign signature file, as text or in base64
};

// latest.json: {"version": "1.2.3", "notes": "...", "pub_date": "...",
//               "platforms": {"linux-x86_64": {"url": "...", "signature": "..."}}}
struct Manifest {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::map<std::string, PackageRef> platforms;
};

Result<Manifest> parse_manifest(std::string_view text);

// Semantic versions (MAJOR.MINOR.PATCH[-pre][+build], a leading "v" allowed):
// <0, 0 or >0 as a is older, equal or newer than b; nothing for a text that
// is not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// The offered update when the manifest names a newer version with a package
// for this platform; nothing when the running version is the latest.
struct Offer {
  std::string version;
  std::string notes;
  PackageRef package;
};
Result<std::optional<Offer>> offer_from(const Manifest& m, std::string_view running_version);

// A minisign public key: the 152-character base64 text of a minisign public
// key file, the key file's text itself, or its bare key line.
struct PublicKey {
  uint8_t key_id[8];
  uint8_t key[32];
};
Result<PublicKey> parse_public_key(std::string_view text);

// Checks the signature (a .minisig file's text, or that text in base64) of
// the bytes against the key, global signature over the trusted comment
// included, and answers that trusted comment. Both the plain and the
// prehashed (BLAKE2b-512) forms are taken. An empty key or signature is
// refused before anything is decoded.
Result<std::string> verify_signature(std::string_view data, std::string_view signature, const PublicKey& key);

// What a release signs about its package, in the signature's trusted
// comment: whitespace-separated fields, of which "version:<version>" and
// "platform:<platform>" must each appear once, e.g.
// "version:1.2.3 platform:linux-x86_64 file:Kelto-linux-x86_64.tar.gz".
// The manifest's own version is not signed; this one is.
struct SignedRelease {
  std::string version;
  std::string platform;
};
Result<SignedRelease> parse_trusted_comment(std::string_view comment);

// The signed release must be the offered version, for this platform, and
// newer than the running one: a package of an older release, signed all
// the same, is never installed under a newer manifest version.
Status check_signed_release(std::string_view trusted_comment, std::string_view offered_version,
                            std::string_view running_version);

// Unpacks a tar.gz held in memory into `dest`, an empty folder that must
// exist. Refuses absolute names, "..", entries under a link, links that lead
// out of the folder, devices and FIFOs; a hard link is taken only to an
// entry inside the folder, reached without following links. On a refusal
// the folder may hold a part of the package and is for the caller to
// remove.
Status unpack_tar_gz(std::string_view archive, const fs::path& dest);

// A package is one folder (the archive's top folder) that carries the list
// of its files, FILE_LIST: the header line, then one path per line,
// relative to the folder, of every file and link in it but the list itself
// (folders are implied by the paths). Unpacked where the user likes, that
// folder is kelto's own install, and only such a folder updates itself.
inline constexpr std::string_view FILE_LIST = "kelto-files.txt";
inline constexpr std::string_view FILE_LIST_HEADER = "# kelto package files";

Result<std::vector<std::string>> parse_file_list(std::string_view text);

// The listed files of `root` when it is kelto's own install: it holds the
// list, the list names `program` (the running program's file name), no
// listed path passes through a link (its folder part all real folders),
// and nothing in it is left out of the list (a listed file may be missing).
// Otherwise the reason it is not, naming the folder or the first stranger.
Result<std::vector<std::string>> own_install_files(const fs::path& root, std::string_view program);

// The listed files of an unpacked package's folder: as own_install_files,
// and every listed file is there, with an executable `kelto` among them.
Result<std::vector<std::string>> package_files(const fs::path& top);

// Removes the listed files of `root`, its list, then the folders they
// leave empty and `root` itself when empty. Never anything not listed, and
// nothing reached through a link.
void remove_listed(const fs::path& root, const std::vector<std::string>& files);

// Installs a verified package over the folder `root` (the folder that holds
// the running `program`), which must be kelto's own install: unpacks it
// into a new folder beside it, checks it (one top folder listing exactly
// its files, an executable `kelto`), exchanges the installed folder and the
// new one in one rename and removes the old version's listed files. Any
// failure before the exchange leaves `root` exactly as it was; a file the
// package did not install is never removed.
Status install_package(std::string_view archive, const fs::path& root, std::string_view program = "kelto");

}  // namespace kelto::updater
