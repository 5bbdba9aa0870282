// The open items the daily summaries carry from day to day, and the user's
// close of one of them.
#include "commands/bodies.h"
#include "reports/open_items.h"
#include "shared/time.h"

namespace kelto::commands {

Result<Json> open_items(const Json&) { return open_items_json(read_open_items()); }

// The close takes the same lock as the daily job's update, so neither
// undoes the other's change.
Result<Json> close_open_item(const Json& args) {
  auto list = kelto::close_open_item(arg_text(args, "id"), local_today(local_zone()));
  if (!list) return Error{list.error()};
  return open_items_json(*list);
}

}  // namespace kelto::commands
