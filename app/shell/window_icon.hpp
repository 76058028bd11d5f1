#pragma once
// The program's mark as the windows' icon, so the task bar and the window switcher
// show it: the embedded sonvex.svg, drawn once at 128 pixels.
//
// Thread: main (GTK); the image lives as long as the program.
typedef struct _GdkPixbuf GdkPixbuf;

namespace sonvex::shell {

// Null when the image is missing or cannot be drawn (no SVG loader); then the
// windows keep the desktop's generic icon.
[[nodiscard]] GdkPixbuf* window_icon();

}  // namespace sonvex::shell
