/*
 * Builds the application context compiled into the program: a fixed configuration with one "main"
 * window, package details with a checked version, the embedded 32x32 icon, the page files and a
 * permission authority made from the built-in manifests and access table. parse_semver and its
 * helpers check version text. Each failure in try_build_application_context gets this function's
 * source location as context, and build_application_context turns any failure into a fatal end of
 * the process.
 */
#include "client/shell/context/app_context.hpp"

#include <boost/url/parse.hpp>

#include <charconv>
#include <source_location>

#include "base/runtime/fatal.hpp"

namespace norbe::shell {
namespace {

// Four bytes per pixel; the static_assert holds the included data at exactly 32 x 32, matching the
// sizes default_window_icon reports.
alignas(16) const std::uint8_t kWindowIcon[] = {
#include "client/shell/icons/window_icon_rgba.inc"
};
static_assert(sizeof kWindowIcon == 32 * 32 * 4);

bool numeric_ident(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  // The loop accepts an empty string, so emptiness is refused here.
  return !s.empty();
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric ones without leading zeros when asked.
bool valid_idents(std::string_view s, bool no_leading_zero) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    // For "rc.1": the first dot is at 2, giving "rc"; start becomes 3, no further dot, so "1" is
    // the last identifier. A doubled or trailing dot yields an empty identifier and fails.
    std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return false;
    for (char c : id)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
    // Only numeric identifiers longer than one character are refused: "0" and "0a" pass, "01"
    // fails.
    if (no_leading_zero && numeric_ident(id) && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Appends file, line and column of the given location to the error's context.
Error at(Error e, std::source_location loc) {
  return std::move(e).context(std::string("failed to build the application context at ") + loc.file_name() + ":" +
                              std::to_string(loc.line()) + ":" + std::to_string(loc.column()));
}

WindowConfig main_window() {
  WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.title = "Norbe";
  w.width = 1280;
  w.height = 800;
  w.min_width = 800;
  w.min_height = 500;
  w.create = true;
  w.center = false;
  w.focus = true;
  w.visible = true;
  return w;
}

}  // namespace

// Build metadata after the first '+' is cut off first, then the pre-release after the first '-' of
// what remains: "1.2.3-rc.1+b-5" gives build "b-5", pre "rc.1" and core "1.2.3", so a '-' in the
// build metadata never splits the pre-release.
Result<SemVer> parse_semver(std::string_view text) {
  auto fail = [&](const char* why) { return Error("invalid semantic version `" + std::string(text) + "`: " + why); };
  std::string_view core = text;
  SemVer v;
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (!valid_idents(v.build, false)) return fail("invalid build metadata");
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (!valid_idents(v.pre, true)) return fail("invalid pre-release identifier");
  }
  std::uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = core.find('.');
    std::string_view n = i < 2 ? core.substr(0, dot) : core;
    if (i < 2 && dot == std::string_view::npos) return fail("expected three numbers");
    if (!numeric_ident(n)) return fail("expected a decimal number");
    if (n.size() > 1 && n[0] == '0') return fail("leading zero in a number");
    auto r = std::from_chars(n.data(), n.data() + n.size(), *parts[i]);
    // from_chars reports out of range for anything above the largest std::uint64_t.
    if (r.ec != std::errc()) return fail("number too large");
    if (i < 2) core = core.substr(dot + 1);
  }
  return v;
}

// The span points at the static array, so it stays valid for the life of the program.
IconImage default_window_icon() { return {std::span<const std::uint8_t>(kWindowIcon), 32, 32}; }

Result<ApplicationContext> try_build_application_context(PageAssets assets) {
  // Captured once, so every failure below reports this function's location rather than the step
  // that failed.
  const auto here = std::source_location::current();
  ApplicationConfig cfg;
  cfg.product_name = "Norbe";
  cfg.version = "0.1.0";
  cfg.identifier = "dev.norbe.client";
  cfg.windows.push_back(main_window());

  auto dev = boost::urls::parse_absolute_uri("http://localhost:5173/");
  if (!dev) return at(Error("invalid development address: " + dev.error().message()), here);
  cfg.development.dev_url = *dev;
  cfg.development.frontend_dist = "ui/dist";

  cfg.packaging.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico",
                         "icons/icon.icns"};

  // The page files go into heap ownership here and are moved into the context at the end.
  auto owned = std::make_unique<PageAssets>(assets);

  const std::string version_text = "0.1.0";
  auto version = parse_semver(version_text);
  if (!version) return at(std::move(version).error(), here);
  PackageDetails pkg{"Norbe", std::move(version.value()), "", "", "norbe-client"};

  auto manifests = builtin_manifests();
  if (!manifests) return at(std::move(manifests).error(), here);
  auto access = builtin_access_table();
  if (!access) return at(std::move(access).error(), here);

  ApplicationContext ctx;
  ctx.config = std::move(cfg);
  ctx.package = std::move(pkg);
  ctx.window_icon = default_window_icon();
  ctx.permission_authority = std::make_shared<PermissionAuthority>(std::move(manifests.value()),
                                                                   std::move(access.value()));
  ctx.page_assets = std::move(owned);
  return ctx;
}

// fatal ends the process on failure, so value() is reached only with a built context.
ApplicationContext build_application_context(PageAssets assets) {
  auto r = try_build_application_context(assets);
  if (!r) fatal(r.error().debug());
  return std::move(r.value());
}

}  // namespace norbe::shell
