// A changed value written back into another program's JSON file by its
// bytes: only the members that changed are written anew, everything else
// stays as the user wrote it (numbers past 64 bits, `-0`, `1E5`, `1.50`,
// escapes, tabs, CRLF, a BOM, repeated keys, spacing).
#pragma once

#include <string>
#include <string_view>

#include "shared/json.h"
#include "shared/result.h"

namespace kelto::json {

// What a text made anew from nothing ends with: a line feed when the old
// text was empty or ended with one, or a line feed always.
enum class LastLineFeed { as_before, always };

// The text of a file that held `old_text` and is to hold `value`. A member
// that is the same in both (objects compared by their members, whatever
// their order) keeps its bytes; one that changed is written anew in its
// place, in the file's own indentation, line ends and spacing; one that is
// new goes at the end of its object; one that went is taken out with its
// comma. The answer reads back as exactly `value`, its members in the
// order the text gives them.
//
// Blank text is written in the pretty form with the `last` rule. Text the
// change cannot be made in exactly is refused, never written anew whole:
// that would re-spell values the user wrote. So is a change to a member
// whose key the file repeats inside one object (which of the two the user
// meant cannot be told); the message is Korean and names `file_name` and
// the member. Repeated keys that the change does not touch are kept.
Result<std::string> splice_into(std::string_view old_text, const Json& value, LastLineFeed last,
                                std::string_view file_name);

}  // namespace kelto::json
