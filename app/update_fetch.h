// The updater's network side: the manifest and the package over HTTPS, the
// offer kept between the page's check and its install.
#pragma once

#include <functional>
#include <string>

#include "shared/json.h"
#include "shared/result.h"

namespace kelto {

// The first words of a failed install, by what failed.
inline constexpr char kDownloadFailed[] = "새 버전을 내려받지 못했습니다";
inline constexpr char kSignatureFailed[] = "새 버전의 서명을 확인하지 못해 설치하지 않았습니다";
inline constexpr char kInstallFailed[] = "내려받은 새 버전을 설치하지 못했습니다";

// Blocking; run on a worker thread. Answers {"version","notes","manual"}
// for a newer version, null when the running one is the latest,
// {"self_update": false} in a build without an update address, or the
// failure.
Result<json::Json> update_check();

// Blocking; downloads the package of the last offer, checks its signature,
// installs it over the folder of the running program. `progress` gets the
// events {"event":"Started","data":{"contentLength":n|null}},
// {"event":"Progress","data":{"chunkLength":n}} and {"event":"Finished"}.
Status update_download_and_install(const std::function<void(const json::Json&)>& progress);

}  // namespace kelto
