// `ShellContext`: the shell's compiled-in description of the application: identity, the one window "main",
// the web view's security section, the window icon, the package identity and the permission data (a
// catalogue of the shell's commands, with access tables that grant nothing). Built once by
// `build_shell_context`, immutable afterwards and only read, from any thread.
#pragma once

#include <array>
#include <boost/url/url.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/interface_assets.h"

namespace varno::shell {

// A version by Semantic Versioning 2.0.0.
struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::vector<std::string> build;
};

// Strict: three numeric parts without leading zeros that fit 64 bits, then "-pre.release" and "+build";
// throws varno::Error("invalid version ...") on anything else.
SemanticVersion parse_semantic_version(std::string_view text);

struct Size {
  double width;
  double height;
};

// One window definition; sizes in logical pixels.
struct WindowSpec {
  std::string label;
  bool create_at_start = true;
  std::string page;  // a page of the embedded files, served from the window's own origin
  std::string title;
  Size size{};
  std::optional<Size> min_size;
  std::optional<double> max_width, max_height;
  std::optional<double> x, y;
  bool center = true;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool fullscreen = false, maximized = false;
  bool visible = true, focus = true, focusable = true;
  bool decorations = true, shadow = true, transparent = false;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
  bool content_protected = false, skip_taskbar = false;
  // The web view inside the window.
  std::optional<std::string> user_agent;
  bool shell_handles_file_drops = true;  // a file dropped on the window never navigates the web view
  bool https_scheme = false;
  bool incognito = false;  // the web view keeps its data (local storage) between runs
  bool zoom_hotkeys = false, browser_extensions = false, devtools = false;
  bool scripts_disabled = false;
  std::optional<std::string> proxy_url;
  bool autofill = true;
};

struct SecuritySection {
  std::string csp;
  bool dangerous_disable_policy_modification = false;  // the shell adds the store's hashes to the policy
  bool freeze_prototype = false;
  bool asset_protocol = false;
  bool isolation = false;
  std::vector<std::string> capabilities;
};

struct ShellConfiguration {
  std::optional<std::string> schema;
  std::optional<std::string> product_name;
  std::optional<std::string> main_binary_name;
  std::optional<std::string> version;
  std::string identifier;
  std::vector<WindowSpec> windows;
  SecuritySection security;
  bool with_global_scripting_object = false, macos_private_api = false, enable_gtk_app_id = false;
  boost::urls::url dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  std::string minimum_macos_version;
  std::string minimum_ios_version;
  std::map<std::string, std::string> plugins;
};

// The window's icon: 32 by 32 opaque pixels, 8-bit RGBA row by row from the top left, in constant storage.
struct WindowIcon {
  std::uint32_t width;
  std::uint32_t height;
  std::span<const unsigned char> rgba;
};
WindowIcon window_icon();

struct PackageIdentity {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// One module of the shell's commands: its default set and an allow/deny permission per command.
struct Permission {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};
struct PermissionSet {
  std::string name;
  std::string description;
  std::vector<std::string> permissions;
};
struct PermissionEntry {
  std::vector<std::string> commands;
  PermissionSet default_set;
  std::map<std::string, Permission> permissions;
};
// The four access tables: which window may (or may not) call which command, and their scopes.
struct AccessTables {
  std::map<std::string, std::vector<std::string>> allowed;  // command -> window labels
  std::map<std::string, std::vector<std::string>> denied;
  std::map<std::string, std::vector<std::string>> command_scopes;
  std::map<std::string, std::vector<std::string>> global_scopes;
};

struct ShellContext {
  ShellConfiguration configuration;
  std::unique_ptr<const InterfaceAssets> assets;
  std::optional<WindowIcon> icon;
  PackageIdentity package;
  std::map<std::string, PermissionEntry> permission_catalogue;
  AccessTables access;
  bool isolation_layer = false;
  std::vector<std::string> extra_page_scripts;

  const WindowSpec* window(std::string_view label) const;
};

// The product texts, the same everywhere.
inline constexpr std::string_view kProductName = "Varno";
inline constexpr std::string_view kProgramName = "varno";
inline constexpr std::string_view kIdentifier = "id.feldmar.varno";
inline constexpr std::string_view kVersionText = "1.3.2";
inline constexpr std::string_view kDescription =
    "Honest, private, local LLM workstation for Windows + NVIDIA";
inline constexpr std::string_view kMainWindow = "main";

// Builds the context from fixed values and a copy of `assets`. Reads no file and no environment. Throws
// varno::Error when a fixed text does not parse.
std::unique_ptr<ShellContext> build_shell_context(const InterfaceAssets& assets);

// Why `window` may not call `command` ("core:window|set_title"), or nothing when the access tables grant
// it. They grant nothing, so every command of the catalogue, and every unknown one, is refused.
std::optional<std::string> command_refusal(const ShellContext& context, std::string_view window,
                                           std::string_view command);

}  // namespace varno::shell
