// Command bodies, one group per file. A command whose body is not built yet
// stands in the table with no body and is rejected by name.
#pragma once

#include "commands/dispatch.h"

namespace kelto::commands {

// quick_commands.cpp
Result<Json> today(const Json& args);
Result<Json> open_main(const Json& args);
Result<Json> reveal(const Json& args);
Result<Json> open_download(const Json& args);

// board_commands.cpp
Result<Json> board_now(const Json& args);
Result<Json> waiting(const Json& args);
Result<Json> ack_session(const Json& args);
Result<Json> session_tail(const Json& args);
Result<Json> last_events(const Json& args);

// usage_commands.cpp
Result<Json> usage_limits(const Json& args);

}  // namespace kelto::commands
