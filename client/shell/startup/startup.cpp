/*
 * Sets up the program's logging and its worker thread. parse_filter splits a comma-separated text
 * into bare levels and target=level pairs and builds a log::Filter from them; filter_from_env
 * falls back to info for a missing, non-UTF-8 or invalid value. install_log_output hands the log
 * library a callback that writes format_line's text to one stdout logger. install_glib_log_bridge
 * maps GLib's structured records to a level and target and emits them through the same log
 * functions. run_on_large_stack runs a job on a fresh thread with an 8 MiB stack and joins it.
 */
#include "client/shell/startup/startup.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <glib.h>
#include <pthread.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cctype>
#include <chrono>
#include <cstring>

namespace norbe::startup {
namespace {

std::optional<log::Level> parse_level(std::string_view s) {
  std::string l(s);
  // Case-insensitive: "WARN" and "Warn" both give Warn, while "warning" is refused.
  for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (l == "trace") return log::Level::Trace;
  if (l == "debug") return log::Level::Debug;
  if (l == "info") return log::Level::Info;
  if (l == "warn") return log::Level::Warn;
  if (l == "error") return log::Level::Error;
  if (l == "off") return log::Level::Off;
  return std::nullopt;
}

// Targets are non-empty runs of letters, digits and _ : - ., so "glib::Gtk" passes and "a b" does
// not.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.')) return false;
  return true;
}

std::string_view colour_of(log::Level l) {
  switch (l) {
    case log::Level::Trace: return "\x1b[35m";
    case log::Level::Debug: return "\x1b[34m";
    case log::Level::Info: return "\x1b[32m";
    case log::Level::Warn: return "\x1b[33m";
    case log::Level::Error: return "\x1b[31m";
    // Off and any other level get no colour code; format_line still appends the reset after the
    // level.
    default: return "";
  }
}

}  // namespace

Result<log::Filter> parse_filter(std::string_view text) {
  std::optional<log::Level> default_level;
  std::vector<std::pair<std::string, log::Level>> targets;
  bool any = false;
  std::size_t start = 0;
  // After the last piece, start becomes size + 1, which ends the loop. Empty pieces are skipped,
  // so ",info," is valid, while "" yields "no log directive".
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    std::string_view d = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (d.empty()) continue;
    any = true;
    // Splits at the first '=': "a=b=c" has target "a" and level "b=c", which is refused.
    std::size_t eq = d.find('=');
    if (eq == std::string_view::npos) {
      auto l = parse_level(d);
      if (!l) return Error("invalid log directive `" + std::string(d) + "`");
      // A later bare level replaces an earlier one: "info,debug" sets Debug.
      default_level = *l;
    } else {
      auto target = d.substr(0, eq);
      auto l = parse_level(d.substr(eq + 1));
      if (!valid_target(target) || !l) return Error("invalid log directive `" + std::string(d) + "`");
      targets.emplace_back(std::string(target), *l);
    }
  }
  if (!any) return Error("no log directive");
  // Only what the directives name passes: without a bare level, other targets are off.
  log::Filter f(default_level.value_or(log::Level::Off));
  // E.g. "glib=debug" alone leaves everything Off except glib at Debug.
  for (auto& [t, l] : targets) f.set(t, l);
  return f;
}

log::Filter filter_from_env(const char* value) {
  if (!value || !g_utf8_validate(value, -1, nullptr)) return log::Filter(log::Level::Info);
  auto f = parse_filter(value);
  return f ? f.value() : log::Filter(log::Level::Info);
}

bool colour_from_env(const char* no_color) { return !(no_color && *no_color); }

std::string format_line(const log::Event& e, bool colour) {
  const auto now = std::chrono::system_clock::now();
  // Microseconds within the current second, printed after the floored seconds so the fraction is
  // not counted twice.
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::string out = fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06d}Z ", std::chrono::floor<std::chrono::seconds>(now), us);
  const std::string level = fmt::format("{:>5}", log::level_name(e.level));
  if (colour) {
    out += fmt::format("{}{}\x1b[0m \x1b[2m{}:\x1b[0m ", colour_of(e.level), level, e.target);
  } else {
    out += fmt::format("{} {}: ", level, e.target);
  }
  out += e.message;
  for (const auto& f : e.fields) {
    out += ' ';
    out += colour ? fmt::format("\x1b[3m{}\x1b[0m={}", f.name, f.value) : fmt::format("{}={}", f.name, f.value);
  }
  return out;
}

bool install_log_output(bool colour, log::Filter filter) {
  // One logger for the process, made on the first call. "%v" prints the line exactly as
  // format_line built it, and the trace level plus a flush on every record leave filtering to
  // log::Filter and lose no output.
  static std::shared_ptr<spdlog::logger> logger = [] {
    auto l = std::make_shared<spdlog::logger>("norbe", std::make_shared<spdlog::sinks::stdout_sink_mt>());
    l->set_pattern("%v");
    l->set_level(spdlog::level::trace);
    l->flush_on(spdlog::level::trace);
    return l;
  }();
  auto out = logger;
  const bool ok = log::install_output([out, colour](const log::Event& e) { out->info(format_line(e, colour)); });
  // The filter is set only when this output was installed, so a refused second call leaves the
  // first filter in place.
  if (ok) log::set_filter(std::move(filter));
  return ok;
}

void install_glib_log_bridge() {
  static bool done = false;
  if (done) return;
  done = true;
  g_log_set_writer_func(
      [](GLogLevelFlags flags, const GLogField* fields, gsize n, gpointer) -> GLogWriterOutput {
        std::string domain, message;
        for (gsize i = 0; i < n; ++i) {
          const char* v = static_cast<const char*>(fields[i].value);
          // A negative length marks a NUL-terminated value; otherwise exactly length bytes are
          // taken.
          std::string s = fields[i].length < 0 ? std::string(v ? v : "")
                                               : std::string(v, std::size_t(fields[i].length));
          if (g_strcmp0(fields[i].key, "GLIB_DOMAIN") == 0) domain = s;
          if (g_strcmp0(fields[i].key, "MESSAGE") == 0) message = s;
        }
        // Debug records and any flags not tested below stay at Debug.
        log::Level lv = log::Level::Debug;
        if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) lv = log::Level::Error;
        else if (flags & G_LOG_LEVEL_WARNING) lv = log::Level::Warn;
        else if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) lv = log::Level::Info;
        const std::string target = domain.empty() ? "glib" : "glib::" + domain;
        // The enabled check drops records the filter refuses before an event is built; every
        // record is still reported as handled.
        if (log::enabled(target, lv)) log::emit(log::Event{target, lv, message, {}});
        return G_LOG_WRITER_HANDLED;
      },
      nullptr, nullptr);
}

Result<void> run_on_large_stack(std::function<void()> work) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return Error("unable to create thread with 8MiB stack");
  pthread_attr_setstacksize(&attr, 8u * 1024 * 1024);
  // Heap-allocated so it outlives this frame; the new thread takes ownership and frees it when
  // work returns.
  auto* job = new std::function<void()>(std::move(work));
  pthread_t t;
  const int rc = pthread_create(
      &t, &attr,
      [](void* p) -> void* {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
        (*f)();
        return nullptr;
      },
      job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread was started, so ownership stayed here.
    delete job;
    return Error(std::strerror(rc)).context("unable to create thread with 8MiB stack");
  }
  if (int j = pthread_join(t, nullptr); j != 0) return Error(std::strerror(j));
  return {};
}

}  // namespace norbe::startup
