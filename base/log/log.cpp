/*
 * Keeps one process-wide registry holding the filter, a single output and the live captures, all
 * behind one mutex. The inline helpers ask enabled() before building an event. emit() then hands
 * the event to every capture whatever the filter says, and to the output only when the filter
 * passes. While any capture lives, enabled() reports true for every event, so captures also see
 * events the filter would drop. The output is copied under the lock and called outside it, so an
 * output that logs again does not block on the registry mutex.
 */
#include "base/log/log.hpp"

#include <algorithm>
#include <atomic>

namespace norbe::log {
namespace {

struct Registry {
  std::mutex mu;
  Filter filter;
  Output output;
  std::vector<Capture*> captures;
  // Read without the lock by enabled() as a fast path; the Capture constructor and destructor
  // change it under mu together with captures.
  std::atomic<int> capture_count{0};
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: events may come from late threads
  return *r;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::Off: return "OFF";
  }
  // Reached only for a value outside the listed enumerators, such as an integer cast to Level.
  return "?";
}

const std::string* Event::field(std::string_view name) const {
  for (const auto& f : fields)
    if (f.name == name) return &f.value;
  return nullptr;
}

// An existing target has its level replaced in place, so each target appears at most once in
// targets_.
void Filter::set(std::string target, Level level) {
  for (auto& [t, l] : targets_)
    if (t == target) {
      l = level;
      return;
    }
  targets_.emplace_back(std::move(target), level);
}

bool Filter::enabled(std::string_view target, Level level) const {
  // The longest matching target directive wins.
  size_t best_len = 0;
  Level effective = default_;
  bool found = false;
  for (const auto& [t, l] : targets_) {
    bool match = target == t ||
                 (target.size() > t.size() && target.substr(0, t.size()) == t && target.substr(t.size(), 2) == "::");
    // The longest matching directive wins: with "a"=Warn and "a::b"=Trace, target "a::b::c"
    // matches both and gets Trace.
    if (match && (!found || t.size() >= best_len)) {
      best_len = t.size();
      effective = l;
      found = true;
    }
  }
  // Off disables the target at every level; otherwise the enum order decides, so Info (2) against
  // an effective Warn (3) is dropped.
  return effective != Level::Off && level >= effective;
}

void set_filter(Filter filter) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.filter = std::move(filter);
}

bool enabled(std::string_view target, Level level) {
  auto& r = registry();
  // While any capture lives, every event is built so that captures can record it; emit() still
  // applies the filter before the output.
  if (r.capture_count.load(std::memory_order_relaxed) > 0) return true;
  std::lock_guard lock(r.mu);
  return r.filter.enabled(target, level);
}

bool install_output(Output output) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (r.output) return false;
  r.output = std::move(output);
  return true;
}

void emit(Event event) {
  auto& r = registry();
  Output out;
  bool pass;
  {
    std::lock_guard lock(r.mu);
    // Captures record under the registry mutex, so a Capture destructor on another thread cannot
    // remove one mid-call.
    for (Capture* c : r.captures) c->record(event);
    pass = r.filter.enabled(event.target, event.level);
    out = r.output;
  }
  if (pass && out) out(event);
}

Capture::Capture() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.captures.push_back(this);
  r.capture_count.fetch_add(1);
}

Capture::~Capture() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.captures.erase(std::remove(r.captures.begin(), r.captures.end(), this), r.captures.end());
  r.capture_count.fetch_sub(1);
}

void Capture::record(const Event& e) {
  std::lock_guard lock(mu_);
  events_.push_back(e);
}

std::vector<Event> Capture::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<Event> Capture::events(std::string_view target) const {
  std::lock_guard lock(mu_);
  std::vector<Event> out;
  for (const auto& e : events_)
    if (e.target == target) out.push_back(e);
  return out;
}

void Capture::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

}  // namespace norbe::log
