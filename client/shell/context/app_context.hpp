#pragma once
// The application context compiled into the program: identity, the one
// window, security, development and packaging settings, the package details,
// the window icon, the page files and the permission authority.
#include <boost/url/url.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/shell/assets/page_assets.hpp"
#include "client/shell/context/permissions.hpp"

namespace norbe::shell {

enum class ScrollBarStyle { Default, FluentOverlay };
enum class TitleBarStyle { Visible, Transparent, Overlay };

struct WindowConfig {
  std::string label;
  std::string url;  // a path inside the page files
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width, min_height, max_width, max_height, x, y;
  bool create = true, center = false, focus = true, visible = true;
  ScrollBarStyle scroll_bar_style = ScrollBarStyle::Default;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  bool drag_drop_enabled = true, resizable = true, maximizable = true, minimizable = true, closable = true,
       focusable = true, decorations = true, shadow = true, allow_link_preview = true;
  bool fullscreen = false, transparent = false, maximized = false, always_on_bottom = false, always_on_top = false,
       visible_on_all_workspaces = false, content_protected = false, skip_taskbar = false, hidden_title = false,
       accept_first_mouse = false, incognito = false, zoom_hotkeys_enabled = false, browser_extensions_enabled = false,
       use_https_scheme = false, javascript_disabled = false, disable_input_accessory_view = false;
  std::optional<bool> prevent_overflow;
  std::optional<std::string> user_agent, window_classname, theme;
  std::optional<std::pair<double, double>> traffic_light_position;
  std::optional<std::string> tabbing_identifier, additional_browser_args, window_effects, parent, proxy_url;
  std::optional<bool> devtools;
  std::optional<std::uint32_t> background_color;
  std::optional<bool> background_throttling;
  std::optional<std::string> data_directory;
  std::optional<std::array<std::uint8_t, 16>> data_store_identifier;
};

struct SecuritySettings {
  std::optional<std::string> csp, dev_csp;
  std::optional<std::map<std::string, std::string>> headers;
  std::vector<std::string> capabilities;
  bool dangerous_disable_asset_csp_modification = false;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;
  enum class Pattern { Brownfield, Isolation } pattern = Pattern::Brownfield;
  bool freeze_prototype = false;
};

struct DevelopmentSettings {
  boost::urls::url dev_url;
  std::string frontend_dist;
  std::optional<std::string> before_dev_command, before_build_command, before_bundle_command, runner;
  std::vector<std::string> features, additional_watch_folders;
};

struct PackagingSettings {
  std::vector<std::string> icons;
  // Installer, signing and per-platform values stay at the packaging tool's defaults.
};

struct ApplicationConfig {
  std::optional<std::string> product_name;
  std::optional<std::string> version;
  std::string identifier;
  std::optional<std::string> schema;
  std::optional<std::string> main_binary_name;
  std::vector<WindowConfig> windows;
  SecuritySettings security;
  bool tray_icon = false;  // no tray icon settings
  bool macos_private_api = false, with_global_api = false, enable_gtk_app_id = false;
  DevelopmentSettings development;
  PackagingSettings packaging;
  std::map<std::string, std::string> plugins;  // plugin name -> settings JSON text; empty
};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
  bool operator==(const SemVer&) const = default;
};
// SemVer 2.0.0.
Result<SemVer> parse_semver(std::string_view text);

struct PackageDetails {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

struct IconImage {
  std::span<const std::uint8_t> rgba;  // straight alpha, rows top to bottom
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct ApplicationContext {
  ApplicationConfig config;
  PackageDetails package;
  std::optional<std::vector<std::uint8_t>> application_icon;
  std::optional<IconImage> window_icon;
  std::shared_ptr<PermissionAuthority> permission_authority;
  std::unique_ptr<PageAssets> page_assets;
  std::optional<std::vector<std::string>> plugin_scripts;
};

// The context builder. Every failure is fatal: it reports and ends the process.
ApplicationContext build_application_context(PageAssets assets);

// The same build with its failures as values (for tests).
Result<ApplicationContext> try_build_application_context(PageAssets assets);

// The 32x32 window icon's pixels, in read-only data.
IconImage default_window_icon();

}  // namespace norbe::shell
