#include "platform/autostart.h"

namespace kelto::platform {

namespace {
const char* NOT_BUILT = "로그인할 때 시작하기는 아직 만들어지지 않았습니다";
}

Result<bool> autostart_is_enabled() { return err(NOT_BUILT); }
Status autostart_enable() { return err(NOT_BUILT); }
Status autostart_disable() { return err(NOT_BUILT); }

}  // namespace kelto::platform
