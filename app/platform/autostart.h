// Launch at login: an XDG autostart entry. Not built yet: every call answers
// that, so the page can say so.
#pragma once

#include "shared/result.h"

namespace kelto::platform {

Result<bool> autostart_is_enabled();
Status autostart_enable();
Status autostart_disable();

}  // namespace kelto::platform
