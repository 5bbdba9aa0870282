// The desktop calls a page may make besides the commands, named
// "group.command". Only these reach the shell; anything else is refused.
#pragma once

#include <string_view>

namespace kelto::shell {

bool native_call_allowed(std::string_view name);

}  // namespace kelto::shell
