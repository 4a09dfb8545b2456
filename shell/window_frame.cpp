/*
 * Turns a window description into a configured GTK top-level window and returns it still empty and
 * hidden. Size limits are gathered first and handed over in one call; placement, the window
 * manager's flags and the icon follow.
 */
#include "shell/window_frame.h"

#include <gtk/gtk.h>

namespace varno::shell {

GtkWindow* make_window_frame(const WindowSpec& spec, const WindowIcon* icon) {
  GtkWindow* win = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(win, spec.title.c_str());
  gtk_window_set_role(win, spec.label.c_str());
  gtk_window_set_default_size(win, static_cast<int>(spec.size.width), static_cast<int>(spec.size.height));
  GdkGeometry geometry{};
  int hints = 0;
  if (spec.min_size) {
    geometry.min_width = static_cast<int>(spec.min_size->width);
    geometry.min_height = static_cast<int>(spec.min_size->height);
    hints |= GDK_HINT_MIN_SIZE;
  }
  // An upper limit needs both sides: with just a width or just a height given, neither is applied.
  if (spec.max_width && spec.max_height) {
    geometry.max_width = static_cast<int>(*spec.max_width);
    geometry.max_height = static_cast<int>(*spec.max_height);
    hints |= GDK_HINT_MAX_SIZE;
  }
  // GTK reads just the fields whose bits are in the mask, so the zeros left in the others impose
  // no limit.
  if (hints != 0) gtk_window_set_geometry_hints(win, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  // A position counts when both coordinates are given, and then wins over centring; x alone falls
  // through to the centre test.
  if (spec.x && spec.y) {
    gtk_window_move(win, static_cast<int>(*spec.x), static_cast<int>(*spec.y));
  } else if (spec.center) {
    gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  }
  gtk_window_set_resizable(win, spec.resizable);
  gtk_window_set_deletable(win, spec.closable);
  gtk_window_set_decorated(win, spec.decorations);
  gtk_window_set_keep_above(win, spec.always_on_top);
  gtk_window_set_keep_below(win, spec.always_on_bottom);
  if (spec.visible_on_all_workspaces) gtk_window_stick(win);
  gtk_window_set_skip_taskbar_hint(win, spec.skip_taskbar);
  gtk_window_set_accept_focus(win, spec.focusable);
  gtk_window_set_focus_on_map(win, spec.focus);
  if (spec.maximized) gtk_window_maximize(win);
  if (spec.fullscreen) gtk_window_fullscreen(win);
  if (icon != nullptr) {
    // The pixels stay where they are; the picture only refers to them.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
        icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
        static_cast<int>(icon->height), static_cast<int>(icon->width * 4), nullptr, nullptr);
    gtk_window_set_icon(win, pixbuf);
    // The window holds its own reference to the picture, so this one is given up.
    g_object_unref(pixbuf);
  }
  return win;
}

}  // namespace varno::shell
