#pragma once
// Structured log events: target, level, message and name=value fields.
// Events go through one process-wide filter to the installed outputs; tests
// install a capture to see them.
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace norbe::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

std::string_view level_name(Level level);  // "TRACE", "DEBUG", "INFO", "WARN", "ERROR"

struct Field {
  std::string name;
  std::string value;
  bool operator==(const Field&) const = default;
};

struct Event {
  std::string target;
  Level level = Level::Info;
  std::string message;
  std::vector<Field> fields;
  // The field's value, or nullptr.
  const std::string* field(std::string_view name) const;
};

// A filter: a default level plus per-target levels. A target directive applies
// to the target itself and to every target below it ("a::b" is below "a").
class Filter {
 public:
  Filter() = default;
  explicit Filter(Level default_level) : default_(default_level) {}
  void set(std::string target, Level level);
  bool enabled(std::string_view target, Level level) const;

 private:
  Level default_ = Level::Info;
  std::vector<std::pair<std::string, Level>> targets_;
};

using Output = std::function<void(const Event&)>;

// Replaces the process-wide filter (default: info).
void set_filter(Filter filter);
bool enabled(std::string_view target, Level level);

// The main output. Returns false when one is already installed (it is kept).
bool install_output(Output output);

void emit(Event event);

inline void event(Level level, std::string_view target, std::string message, std::initializer_list<Field> fields = {}) {
  if (!enabled(target, level)) return;
  emit(Event{std::string(target), level, std::move(message), std::vector<Field>(fields)});
}
inline void trace(std::string_view t, std::string m, std::initializer_list<Field> f = {}) {
  event(Level::Trace, t, std::move(m), f);
}
inline void debug(std::string_view t, std::string m, std::initializer_list<Field> f = {}) {
  event(Level::Debug, t, std::move(m), f);
}
inline void info(std::string_view t, std::string m, std::initializer_list<Field> f = {}) {
  event(Level::Info, t, std::move(m), f);
}
inline void warn(std::string_view t, std::string m, std::initializer_list<Field> f = {}) {
  event(Level::Warn, t, std::move(m), f);
}
inline void error(std::string_view t, std::string m, std::initializer_list<Field> f = {}) {
  event(Level::Error, t, std::move(m), f);
}

// Records every event raised while it lives (whatever the filter says),
// beside the main output. Several may live at once.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Event> events() const;
  // Events of one target, in order.
  std::vector<Event> events(std::string_view target) const;
  void clear();

 private:
  friend void emit(Event event);
  void record(const Event& e);
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

}  // namespace norbe::log
