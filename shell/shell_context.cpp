/*
 * Builds the application's fixed description and decides whether a window may call a shell
 * command. One table of command names, grouped by module, is turned into a catalogue of allow and
 * deny permissions, which joins the window, identity, version and asset data in the context. A
 * refusal check reads the access tables first and uses the catalogue only to word its message. The
 * access tables stay empty when the context is built, so with such a context each command is
 * refused.
 */
#include "shell/shell_context.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <charconv>

#include "base/error.h"
#include "shell/content_policy.h"

namespace varno::shell {
namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool is_identifier(std::string_view s) {
  return !s.empty() &&
         s.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") ==
             std::string_view::npos;
}

// Cuts at each dot and keeps empty pieces, so the result has at least one element: "1.3.2" gives
// "1", "3", "2", while "1." gives "1" and "". The version parser relies on this to reject
// misplaced dots, since an empty piece passes neither of its character checks.
std::vector<std::string> split_dots(std::string_view s) {
  std::vector<std::string> out;
  for (std::size_t at = 0;;) {
    const auto dot = s.find('.', at);
    out.emplace_back(s.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
    if (dot == std::string_view::npos) return out;
    at = dot + 1;
  }
}

// The shell's commands by module. The default set of each module is its first `defaults` commands;
// the rest (creating, showing, moving, restyling windows and web views, application-wide changes) lie
// outside every default set. Nothing grants any of them.
struct ModuleCommands {
  std::string_view module;
  // A count from the front, so the order of `commands` matters: with 4 for core:webview,
  // "internal_toggle_devtools" is the last default and "create_webview" the first one outside. A
  // default command inserted at the front needs this number raised, or the last default drops out.
  std::size_t defaults;
  std::vector<std::string_view> commands;
};

const std::vector<ModuleCommands>& shell_commands() {
  static const std::vector<ModuleCommands> kModules = {
      {"core:app",
       8,
       {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener",
        "remove_listener", "supports_multiple_windows", "app_hide", "app_show", "default_window_icon",
        "fetch_data_store_identifiers", "remove_data_store", "set_app_theme", "set_dock_visibility"}},
      {"core:event", 4, {"listen", "unlisten", "emit", "emit_to"}},
      {"core:image", 5, {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"core:menu",
       22,
       {"new",
        "append",
        "prepend",
        "insert",
        "remove",
        "remove_at",
        "items",
        "get",
        "popup",
        "create_default",
        "set_as_app_menu",
        "set_as_window_menu",
        "text",
        "set_text",
        "is_enabled",
        "set_enabled",
        "set_accelerator",
        "set_as_windows_menu_for_nsapp",
        "set_as_help_menu_for_nsapp",
        "is_checked",
        "set_checked",
        "set_icon"}},
      {"core:path",
       8,
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
        "is_absolute"}},
      {"core:resources", 1, {"close"}},
      {"core:tray",
       12,
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
        "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
        "set_show_menu_on_left_click"}},
      {"core:webview",
       4,
       {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools", "create_webview",
        "create_webview_window", "webview_close", "webview_show", "webview_hide", "set_webview_position",
        "set_webview_size", "set_webview_zoom", "set_webview_focus", "set_webview_background_color",
        "set_webview_auto_resize", "reparent", "print", "clear_all_browsing_data"}},
      {"core:window",
       28,
       {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
        "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
        "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title",
        "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position",
        "theme", "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize",
        // outside the default set
        "create", "close", "destroy", "show", "hide", "center", "maximize", "unmaximize", "toggle_maximize",
        "minimize", "unminimize", "set_focus", "set_focusable", "set_title", "set_size", "set_min_size",
        "set_max_size", "set_size_constraints", "set_position", "set_fullscreen", "set_simple_fullscreen",
        "set_resizable", "set_maximizable", "set_minimizable", "set_closable", "set_decorations",
        "set_shadow", "set_effects", "set_always_on_top", "set_always_on_bottom",
        "set_visible_on_all_workspaces", "set_content_protected", "set_skip_taskbar", "set_icon", "set_theme",
        "set_background_color", "set_enabled", "set_title_bar_style", "set_progress_bar", "set_badge_count",
        "set_badge_label", "set_overlay_icon", "set_cursor_grab", "set_cursor_visible", "set_cursor_icon",
        "set_cursor_position", "set_ignore_cursor_events", "start_dragging", "start_resize_dragging",
        "request_user_attention"}},
  };
  return kModules;
}

std::string permission_suffix(std::string_view command) {
  std::string s(command);
  for (char& c : s) {
    if (c == '_') c = '-';
  }
  return s;
}

std::map<std::string, PermissionEntry> permission_catalogue() {
  std::map<std::string, PermissionEntry> catalogue;
  PermissionEntry core;
  core.default_set.name = "default";
  // The "core" entry has no commands of its own, only the modules' default sets, so "core|x"
  // counts as not found. A module added to shell_commands() must be named here as well to belong
  // to this set.
  for (const char* m : {"core:path", "core:event", "core:window", "core:webview", "core:app", "core:image",
                        "core:resources", "core:menu", "core:tray"}) {
    core.default_set.permissions.push_back(std::string(m) + ":default");
  }
  catalogue.emplace("core", std::move(core));
  for (const auto& m : shell_commands()) {
    PermissionEntry e;
    e.default_set.name = "default";
    for (std::size_t i = 0; i < m.commands.size(); ++i) {
      const std::string command(m.commands[i]);
      // Only the permission's name takes hyphens: "set_title" becomes "allow-set-title" and
      // "deny-set-title", while `commands` keeps "set_title", the spelling command_refusal
      // searches for.
      const std::string suffix = permission_suffix(command);
      e.commands.push_back(command);
      e.permissions["allow-" + suffix] = Permission{{command}, {}};
      e.permissions["deny-" + suffix] = Permission{{}, {command}};
      if (i < m.defaults) e.default_set.permissions.push_back("allow-" + suffix);
    }
    catalogue.emplace(std::string(m.module), std::move(e));
  }
  return catalogue;
}

WindowSpec main_window() {
  WindowSpec w;
  w.label = std::string(kMainWindow);
  w.page = "index.html";
  w.title = std::string(kProductName);
  w.size = {1320, 900};
  w.min_size = Size{1000, 680};
  return w;
}

}  // namespace

SemanticVersion parse_semantic_version(std::string_view text) {
  const auto fail = [&]() -> Error { return Error("invalid version \"" + std::string(text) + "\""); };
  std::string_view rest = text;
  SemanticVersion v;
  // The build part is cut off first because it may itself hold a hyphen: in "1.0.0+a-b" the dash
  // must not start a pre-release.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = split_dots(rest.substr(plus + 1));
    for (const auto& id : v.build) {
      if (!is_identifier(id)) throw fail();
    }
    rest = rest.substr(0, plus);
  }
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre_release = split_dots(rest.substr(dash + 1));
    for (const auto& id : v.pre_release) {
      // A purely numeric identifier may not start with a zero, so "01" fails while "0" and "01a"
      // pass; the build identifiers above have no such rule. A bare trailing "-" fails too, since
      // it leaves one empty identifier.
      if (!is_identifier(id) || (is_digits(id) && id.size() > 1 && id[0] == '0')) throw fail();
    }
    rest = rest.substr(0, dash);
  }
  const auto parts = split_dots(rest);
  if (parts.size() != 3) throw fail();
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& p = parts[i];
    if (!is_digits(p) || (p.size() > 1 && p[0] == '0')) throw fail();
    // Only digits get this far, so what can still fail is a number past 64 bits, such as
    // 18446744073709551616.
    const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), *fields[i]);
    if (ec != std::errc() || end != p.data() + p.size()) throw fail();
  }
  return v;
}

// A linear search that gives the first match, or null. The pointer leads into
// `configuration.windows`, so it lasts only while the context lives and that vector is unchanged.
const WindowSpec* ShellContext::window(std::string_view label) const {
  for (const auto& w : configuration.windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

std::unique_ptr<ShellContext> build_shell_context(const InterfaceAssets& assets) {
  auto ctx = std::make_unique<ShellContext>();
  ShellConfiguration& c = ctx->configuration;
  c.product_name = std::string(kProductName);
  c.main_binary_name = std::string(kProgramName);
  c.version = std::string(kVersionText);
  c.identifier = std::string(kIdentifier);
  c.windows.push_back(main_window());
  c.security.csp = std::string(kContentSecurityPolicy);
  auto dev_url = boost::urls::parse_uri("http://localhost:3000/");
  if (!dev_url) throw Error("invalid development URL: " + dev_url.error().message());
  // The parse result is a view into the literal; this assignment copies it into the URL the
  // context owns, which normalize() can then edit in place.
  c.dev_url = *dev_url;
  c.dev_url.normalize();
  c.frontend_dist = "../src/dist";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico"};
  c.minimum_macos_version = "10.13";
  c.minimum_ios_version = "14.0";

  // Copies only the table views: the records and Brotli streams stay where `assets` points and
  // must outlive the context.
  ctx->assets = std::make_unique<const InterfaceAssets>(assets);
  ctx->package.name = std::string(kProductName);
  // Parsed from the same text as `configuration.version`, so the two agree: "1.3.2" gives 1, 3 and
  // 2 with no pre-release or build.
  ctx->package.version = parse_semantic_version(kVersionText);
  ctx->package.description = std::string(kDescription);
  ctx->package.package_name = std::string(kProgramName);
  ctx->permission_catalogue = permission_catalogue();
  ctx->icon = window_icon();
  return ctx;
}

std::optional<std::string> command_refusal(const ShellContext& context, std::string_view window,
                                           std::string_view command) {
  const std::string name(command);
  if (const auto it = context.access.allowed.find(name); it != context.access.allowed.end()) {
    // Being a key of `denied` is enough to override a grant; the labels under it are not read. The
    // grant itself is looked up by the full name, "core:window|set_title", and needs the exact
    // window label.
    const bool denied = context.access.denied.contains(name);
    for (const auto& w : it->second) {
      if (w == window && !denied) return std::nullopt;
    }
  }
  const auto bar = command.find('|');
  const std::string module(command.substr(0, bar));
  // "core:window|set_title" splits into "core:window" and "set_title". Without a bar the whole
  // text becomes the module, and bar + 1 would wrap round to 0 and repeat it here, hence the
  // explicit empty view.
  const std::string bare(bar == std::string_view::npos ? std::string_view{} : command.substr(bar + 1));
  const auto entry = context.permission_catalogue.find(module);
  // `entry` may be dereferenced only once it is known not to be the end, so the order of these
  // tests matters. A command the catalogue lists falls through to the "not allowed" message.
  if (bar == std::string_view::npos || entry == context.permission_catalogue.end() ||
      std::find(entry->second.commands.begin(), entry->second.commands.end(), bare) ==
          entry->second.commands.end()) {
    return "command " + name + " not found";
  }
  return name + " not allowed: no permission is granted to window \"" + std::string(window) + "\"";
}

}  // namespace varno::shell
