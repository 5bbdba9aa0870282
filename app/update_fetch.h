// The updater's network side: the manifest and the package over HTTPS, the
// offer kept between the page's check and its install.
#pragma once

#include <functional>
#include <string>

#include "shared/json.h"
#include "shared/result.h"

namespace kelto {

// Blocking; run on a worker thread. Answers {"version","notes"} for a newer
// version, null when the running one is the latest, or the failure.
Result<json::Json> update_check();

// Blocking; downloads the package of the last offer, checks its signature,
// installs it over the folder of the running program. `progress` gets the
// events {"event":"Started","data":{"contentLength":n|null}},
// {"event":"Progress","data":{"chunkLength":n}} and {"event":"Finished"}.
Status update_download_and_install(const std::function<void(const json::Json&)>& progress);

}  // namespace kelto
