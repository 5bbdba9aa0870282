// What the application is, fixed at build time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shared/result.h"

namespace kelto::commands {

inline constexpr std::string_view PRODUCT_NAME = "Kelto";
inline constexpr std::string_view APP_VERSION = "0.0.15";
inline constexpr std::string_view APP_IDENTIFIER = "app.kelto.desktop";
// The package a Linux user downloads; it lies beside the update manifest.
inline constexpr std::string_view DOWNLOAD_FILE = "Kelto-linux-x86_64.tar.gz";

// The update endpoints: one address whose last segment is the manifest, or
// none in a build without updates.
const std::vector<std::string>& update_endpoints();

// The minisign public key every package must be signed with (base64 of the
// key file); empty in a build without updates.
const std::string& update_public_key();

// Whether the build itself names the update endpoint; only a build that
// does not may take the updater's settings from the environment (tests).
bool update_settings_built_in();

// The installer's address beside the first endpoint's manifest.
Result<std::string> download_address(const std::vector<std::string>& endpoints);

}  // namespace kelto::commands
