#pragma once
#include <string>

#include "base/runtime/error.hpp"

namespace norbe::test {

// "ok" for a success, else the error's display text.
template <class T>
std::string outcome(const Result<T>& r) {
  return r.ok() ? std::string("ok") : r.error().chain();
}

}  // namespace norbe::test
