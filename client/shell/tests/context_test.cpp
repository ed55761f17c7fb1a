// The compiled-in context: configuration values, package details, icon,
// manifests and the permission decisions.
#include <gtest/gtest.h>

#include "client/shell/context/app_context.hpp"

extern const norbe::shell::AssetTable norbe_test_page_assets;

using namespace norbe::shell;

namespace {
// Uses EXPECT because gtest's ASSERT macros work only in functions returning void; each call
// builds a fresh context from the test page table.
ApplicationContext make() {
  auto r = try_build_application_context(PageAssets(norbe_test_page_assets));
  EXPECT_TRUE(r.ok());
  return std::move(r.value());
}
// A local origin; url stays empty because only remote origins use it.
const CallOrigin kLocal{true, ""};
}  // namespace

TEST(ApplicationContext, ConfigurationValues) {
  auto ctx = make();
  const auto& c = ctx.config;
  EXPECT_EQ(c.product_name, "Norbe");
  EXPECT_EQ(c.version, "0.1.0");
  EXPECT_EQ(c.identifier, "dev.norbe.client");
  EXPECT_FALSE(c.schema || c.main_binary_name);
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Norbe");
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 800);
  EXPECT_EQ(w.min_width, 800);
  EXPECT_EQ(w.min_height, 500);
  EXPECT_FALSE(w.max_width || w.max_height || w.x || w.y);
  // The twelve true switches.
  for (bool b : {w.create, w.drag_drop_enabled, w.resizable, w.maximizable, w.minimizable, w.closable, w.focus,
                 w.focusable, w.visible, w.decorations, w.shadow, w.allow_link_preview})
    EXPECT_TRUE(b);
  for (bool b : {w.center, w.fullscreen, w.transparent, w.maximized, w.always_on_bottom, w.always_on_top,
                 w.visible_on_all_workspaces, w.content_protected, w.skip_taskbar, w.hidden_title, w.accept_first_mouse,
                 w.incognito, w.zoom_hotkeys_enabled, w.browser_extensions_enabled, w.use_https_scheme,
                 w.javascript_disabled, w.disable_input_accessory_view})
    EXPECT_FALSE(b);
  EXPECT_FALSE(w.user_agent || w.theme || w.parent || w.devtools || w.background_color || w.data_directory ||
               w.proxy_url || w.prevent_overflow);
  EXPECT_EQ(w.scroll_bar_style, ScrollBarStyle::Default);

  EXPECT_FALSE(c.security.csp || c.security.dev_csp || c.security.headers);
  EXPECT_TRUE(c.security.capabilities.empty());
  EXPECT_FALSE(c.security.asset_protocol_enabled || c.security.freeze_prototype);
  EXPECT_EQ(c.security.pattern, SecuritySettings::Pattern::Brownfield);

  EXPECT_EQ(c.development.dev_url.scheme(), "http");
  EXPECT_EQ(c.development.dev_url.host(), "localhost");
  EXPECT_EQ(c.development.dev_url.port_number(), 5173);
  EXPECT_EQ(c.development.dev_url.path(), "/");
  EXPECT_EQ(c.development.frontend_dist, "ui/dist");
  EXPECT_FALSE(c.development.before_dev_command || c.development.runner);
  EXPECT_EQ(c.packaging.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                         "icons/icon.ico", "icons/icon.icns"}));
  EXPECT_TRUE(c.plugins.empty());
  EXPECT_FALSE(c.tray_icon || c.with_global_api || c.enable_gtk_app_id || c.macos_private_api);
}

TEST(ApplicationContext, PackageIconAndAssets) {
  auto ctx = make();
  EXPECT_EQ(ctx.package.name, "Norbe");
  // Fields in order major, minor, patch, pre-release, build, as the parse of
  // "1.22.333-rc.1+build.5" below shows.
  EXPECT_EQ(ctx.package.version, (SemVer{0, 1, 0, "", ""}));
  EXPECT_EQ(ctx.package.crate_name, "norbe-client");
  EXPECT_EQ(ctx.package.authors, "");
  EXPECT_FALSE(ctx.application_icon);
  EXPECT_FALSE(ctx.plugin_scripts);
  ASSERT_TRUE(ctx.window_icon);
  EXPECT_EQ(ctx.window_icon->width, 32u);
  EXPECT_EQ(ctx.window_icon->height, 32u);
  // 32 × 32 pixels × 4 bytes = 4096.
  EXPECT_EQ(ctx.window_icon->rgba.size(), 4096u);
  // The pixels are referred to where the executable holds them.
  EXPECT_EQ(ctx.window_icon->rgba.data(), default_window_icon().rgba.data());
  ASSERT_TRUE(ctx.page_assets);
  EXPECT_TRUE(ctx.page_assets->get("/index.html"));
}

TEST(SemVer, ParsesAndRefuses) {
  auto v = parse_semver("1.22.333-rc.1+build.5");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (SemVer{1, 22, 333, "rc.1", "build.5"}));
  // Refused: too few or too many parts, leading zeros in a number or a numeric pre-release, an
  // empty pre-release, build or identifier, a leading space and a non-ASCII character.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3-a..b",
                          " 1.2.3", "1.2.3-ä"}) {
    SCOPED_TRACE(bad);
    auto r = parse_semver(bad);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("invalid semantic version"), std::string::npos);
  }
}

TEST(Glob, CompileAndMatch) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"main", "main", true}, {"main", "Main", false}, {"main", "main2", false},   {"ma*", "main", true},
      {"*", "", true},        {"m?in", "main", true},  {"m[a-c]in", "mbin", true}, {"m[!a]in", "main", false},
      {"\\*", "*", true},     {"*n", "main", true},    {"*x*", "main", false},
  };
  // "*" matches "" because the star may take nothing, and "*x*" fails against "main" only after
  // every split is tried.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
    auto g = Glob::compile(c.pattern);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->matches(c.text), c.match);
  }
  // An unclosed class, a dangling escape and a reversed range each fail to compile.
  for (const char* bad : {"[abc", "ab\\", "[z-a]"}) EXPECT_FALSE(Glob::compile(bad)) << bad;
}

TEST(Permissions, ManifestsFollowTheirRule) {
  auto ctx = make();
  const auto& m = ctx.permission_authority->manifests();
  struct Row {
    const char* key;
    std::size_t perms;
    std::size_t members;
  } rows[] = {
      {"core", 0, 9},          {"core:app", 28, 7},      {"core:event", 8, 4},     {"core:image", 10, 5},
      {"core:menu", 44, 22},   {"core:path", 16, 8},     {"core:resources", 2, 1}, {"core:tray", 22, 11},
      {"core:webview", 36, 4}, {"core:window", 152, 26}, {"dialog", 10, 3},
  };
  // Eleven manifests: "core" plus one per plugin row. perms is two per command, granted or not,
  // plus four aliases for dialog. members is the granted count, except "core" (nine references)
  // and dialog (three fixed). So core:window gives (26 + 50) × 2 = 152 permissions and 26 members.
  ASSERT_EQ(m.size(), 11u);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.key);
    const auto& man = m.at(r.key);
    EXPECT_EQ(man.permissions.size(), r.perms);
    EXPECT_EQ(man.default_set.members.size(), r.members);
    EXPECT_EQ(man.default_set.identifier, "default");
    EXPECT_TRUE(man.named_sets.empty());
    // Each map key equals its permission's identifier.
    for (const auto& [id, p] : man.permissions) EXPECT_EQ(id, p.identifier);
  }
  const auto& menu = m.at("core:menu").permissions;
  // Identifiers are dashed, while the command names inside them keep their underscores.
  EXPECT_EQ(menu.at("allow-set-as-app-menu").allowed_commands, std::vector<std::string>{"set_as_app_menu"});
  EXPECT_EQ(menu.at("deny-set-as-app-menu").denied_commands, std::vector<std::string>{"set_as_app_menu"});
  const auto& dialog = m.at("dialog");
  // The aliases map back to the message command.
  EXPECT_EQ(dialog.permissions.at("allow-confirm").allowed_commands, std::vector<std::string>{"message"});
  EXPECT_EQ(dialog.permissions.at("deny-ask").denied_commands, std::vector<std::string>{"message"});
  EXPECT_EQ(dialog.default_set.members, (std::vector<std::string>{"allow-message", "allow-save", "allow-open"}));
  EXPECT_EQ(m.at("core").default_set.members.front(), "core:path:default");
  EXPECT_TRUE(m.at("core:window").permissions.count("allow-set-title"));
}

TEST(Permissions, ExactlyTheNinetyOneKeysAreAllowedFromMain) {
  auto ctx = make();
  const auto& auth = *ctx.permission_authority;
  const auto& allowed = auth.access().allowed_commands;
  // 91 = 7 + 4 + 5 + 22 + 8 + 1 + 11 + 4 + 26 + 3 granted commands across the ten plugins; none is
  // denied.
  EXPECT_EQ(allowed.size(), 91u);
  EXPECT_TRUE(auth.access().denied_commands.empty());
  std::size_t n = 0;
  for (const auto& [plugin, cmds] : granted_commands())
    for (const auto& c : cmds) {
      const std::string key = "plugin:" + plugin + "|" + c;
      SCOPED_TRACE(key);
      ++n;
      EXPECT_TRUE(allowed.count(key));
      // The same key passes only from window "main" with a local origin; another label or a remote
      // page is refused.
      EXPECT_TRUE(auth.allowed(key, "main", "main", kLocal));
      EXPECT_FALSE(auth.allowed(key, "other", "other", kLocal));
      EXPECT_FALSE(auth.allowed(key, "main", "main", CallOrigin{false, "https://example.com/"}));
      ASSERT_EQ(allowed.at(key).size(), 1u);
      // With no webview patterns, the window label alone decides.
      EXPECT_TRUE(allowed.at(key)[0].webviews.empty());
    }
  EXPECT_EQ(n, 91u);
  // The app version command is named after SHELL_NAME: "norbe_shell" + "_version".
  EXPECT_TRUE(auth.allowed("plugin:app|norbe_shell_version", "main", "main", kLocal));
}

TEST(Permissions, CommandsOutsideTheDefaultSetsAreRefused) {
  auto ctx = make();
  const auto& auth = *ctx.permission_authority;
  // Refused because no access key matches exactly: commands outside the default sets, the dialog
  // aliases (permission names only), a changed case, a trailing space, an unknown plugin and the
  // bare prefix.
  for (const char* key : {"plugin:window|set_title", "plugin:app|default_window_icon", "plugin:webview|print",
                          "plugin:dialog|confirm", "plugin:dialog|ask", "plugin:window|close", "plugin:event|LISTEN",
                          "plugin:nothing|x", "plugin:", "plugin:event|listen "}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(auth.allowed(key, "main", "main", kLocal));
  }
}

TEST(Permissions, ApplicationCommandsPassWhateverTheTables) {
  auto ctx = make();
  const auto& auth = *ctx.permission_authority;
  // These names have no "plugin:" prefix, so they pass from any window, whatever their case.
  for (const char* cmd : {"connect_to_host", "disconnect", "register_video_channel", "send_ctrl", "Send_Ctrl"})
    EXPECT_TRUE(auth.allowed(cmd, "other", "other", kLocal)) << cmd;
}
