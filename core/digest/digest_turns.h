// What the two transcript readers do with a request and a final answer:
// each text is clipped once for the turn and the session's list.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>

#include "digest/digest.h"

namespace kelto {

// A request the user wrote: its text, clipped once, goes into the session's
// `prompts` (push_clipped) and opens a new turn (start_turn).
void start_prompted_turn(SessionDigest& s, uint64_t moment, std::string_view prompt);
// A final answer: the current turn's `reply` and the session's `replies`
// (push_clipped), the shorter clip taken from the longer one.
void set_reply(SessionDigest& s, uint64_t moment, std::string_view reply);

// The client's stop line at `moment` ends the latest request, made at
// `request` (unknown when the file shows none before it). The request is
// marked on its own day: a window that holds the request but not the stop
// marks the request's turn; a window that begins after the request gains no
// turn for the stop, which only lengthens work already seen in it.
void stop_request(SessionDigest& s, const DayWindow& window, std::optional<uint64_t> request, uint64_t moment);

// A session's title: the first of its names that it has, in the order its
// client ranks them (the user's own name before a made-up one, the first
// request last), clipped to kTitleClip; none when it has none.
std::optional<std::string> first_title(std::initializer_list<const std::optional<std::string>*> names);

}  // namespace kelto
