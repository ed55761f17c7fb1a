#pragma once
// Error values with a chain of context messages, and a small result type.
// Failures that input can cause travel as values; nothing here throws.
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace norbe {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : chain_{std::move(message)} {}

  // Wraps this error in an outer message; the old outermost becomes the first cause.
  [[nodiscard]] Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }
  [[nodiscard]] Error context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

  // The outermost message only.
  const std::string& message() const { return chain_.front(); }
  // Outermost first, then every cause.
  const std::vector<std::string>& messages() const { return chain_; }

  // "outer: cause: cause"
  std::string chain() const {
    std::string out;
    for (size_t i = 0; i < chain_.size(); ++i) {
      if (i) out += ": ";
      out += chain_[i];
    }
    return out;
  }

  // Long debug form: the message, then a blank line, "Caused by:" and the causes
  // indented by four blanks, numbered when there are several.
  std::string debug() const {
    std::string out = chain_.front();
    if (chain_.size() == 1) return out;
    out += "\n\nCaused by:";
    const bool numbered = chain_.size() > 2;
    for (size_t i = 1; i < chain_.size(); ++i) {
      out += "\n    ";
      if (numbered) out += std::to_string(i - 1) + ": ";
      out += chain_[i];
    }
    return out;
  }

  bool operator==(const Error&) const = default;

 private:
  std::vector<std::string> chain_{std::string()};
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

  // Adds an outer message to a failure; a success passes unchanged.
  Result context(std::string outer) && {
    if (ok()) return std::move(*this);
    return std::move(*this).error().context(std::move(outer));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return err_; }
  Error&& error() && { return std::move(err_); }

  Result context(std::string outer) && {
    if (ok()) return std::move(*this);
    return std::move(err_).context(std::move(outer));
  }

 private:
  Error err_;
  bool failed_ = false;
};

}  // namespace norbe
