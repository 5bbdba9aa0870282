// Whether the desktop blends translucent windows. On X11 that takes a
// compositing manager, which holds the selection _NET_WM_CM_S<screen>;
// without one a translucent window's clear pixels come out black, so the
// popover draws an opaque, square panel instead of its rounded one.
#pragma once

namespace kelto::platform {

// Asked anew on every call: a compositor may start or stop while the app
// runs. True off X11 (Wayland always composites; the offscreen platform of
// the tests draws into images).
bool desktop_composites();

}  // namespace kelto::platform
