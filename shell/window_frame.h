// The top-level GTK window a `WindowSpec` describes, before any content is put in it: title and role,
// size and its limits, place, the window manager's hints and the icon. Main thread only.
#pragma once

#include "shell/shell_context.h"

typedef struct _GtkWindow GtkWindow;

namespace varno::shell {

// A new hidden top-level window set up as `spec` says, with `icon` when there is one (the icon's pixels
// must outlive the window: the window's picture only refers to them).
GtkWindow* make_window_frame(const WindowSpec& spec, const WindowIcon* icon);

}  // namespace varno::shell
