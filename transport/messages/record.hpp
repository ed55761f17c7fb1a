#pragma once
// Reading a record's fields from a parsed object (members in any order,
// unknown ones skipped) or from an array of the fields in declaration order.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "transport/messages/json.hpp"
#include "base/runtime/error.hpp"

namespace norbe::transport::detail {

inline std::string elements(size_t n) { return std::to_string(n) + (n == 1 ? " element" : " elements"); }

// read_field(index, value) -> Result<void>. Fields in optional_mask may be
// absent from an object. expecting names the record in length refusals,
// e.g. "struct Permissions".
template <class F>
Result<void> read_record(const json::Value& v, std::span<const std::string_view> names, uint32_t optional_mask,
                         std::string_view expecting, F&& read_field) {
  const size_t count = names.size();
  if (v.is_array()) {
    const auto& items = v.as_array();
    for (size_t i = 0; i < count; ++i) {
      if (i >= items.size())
        return Error("invalid length " + std::to_string(items.size()) + ", expected " + std::string(expecting) +
                     " with " + elements(count));
      if (auto r = read_field(i, items[i]); !r) return r;
    }
    if (items.size() > count)
      return Error("invalid length " + std::to_string(items.size()) + ", expected " + elements(count) + " in sequence");
    return {};
  }
  uint32_t seen = 0;
  for (const json::Member& m : v.as_object()) {
    size_t i = 0;
    while (i < count && names[i] != m.first) ++i;
    if (i == count) continue;
    if (seen & (1u << i)) return Error("duplicate field `" + std::string(names[i]) + "`");
    if (auto r = read_field(i, m.second); !r) return r;
    seen |= 1u << i;
  }
  for (size_t i = 0; i < count; ++i)
    if (!(seen & (1u << i)) && !(optional_mask & (1u << i)))
      return Error("missing field `" + std::string(names[i]) + "`");
  return {};
}

}  // namespace norbe::transport::detail
