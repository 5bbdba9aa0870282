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
// included. Both the plain and the prehashed (BLAKE2b-512) forms are taken.
Status verify_signature(std::string_view data, std::string_view signature, const PublicKey& key);

// Unpacks a tar.gz held in memory into `dest`, an empty folder that must
// exist. Refuses absolute names, "..", entries under a link, links that lead
// out of the folder, hard links, devices and FIFOs; on a refusal the folder
// may hold a part of the package and is for the caller to remove.
Status unpack_tar_gz(std::string_view archive, const fs::path& dest);

// Installs a verified package over the folder `root` (the folder that holds
// the running `kelto`): unpacks it into a new folder beside it, checks that
// it holds an executable `kelto`, exchanges the two folders in one rename
// and removes the old one. Any failure before the exchange leaves `root`
// exactly as it was.
Status install_package(std::string_view archive, const fs::path& root);

}  // namespace kelto::updater
