/*
 * Derives the JSON form, the debug text and the reading of each internally tagged message variant
 * from one FieldsOf list per variant. Writing visits the active alternative and emits
 * {"type":tag,...} with the fields in list order. Reading takes two steps. read_internally_tagged
 * runs the tokenizer to find the tag and keep the other members, and its errors carry positions.
 * read_struct then maps the kept members or elements onto the variant's tie() through read_record
 * and the read_value overloads, and its errors carry no position. tags_of lists the tags in
 * alternative order, so a tag's index is also the variant index.
 */
#pragma once
// Shared machinery of the messages tagged by a "type" member inside their own
// object: each variant lists its fields once (FieldsOf), and writing, the
// debug form and both reading steps follow from that list.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "transport/messages/json.hpp"
#include "transport/messages/json_reader.hpp"
#include "transport/messages/record.hpp"
#include "transport/messages/types.hpp"

namespace norbe::transport::detail {

// Specialised per variant: tag, name, field names, tie(), and a mask of the
// fields whose value the debug form hides.
template <class T>
struct FieldsOf;

// ---- field values: writing

inline void write_value(std::string& out, const std::string& s) { json::write_string(out, s); }
// A session id goes out as its string, a host id as a bare number.
inline void write_value(std::string& out, const SessionId& s) { json::write_string(out, s.value); }
inline void write_value(std::string& out, HostId id) { out += std::to_string(id.value); }
inline void write_value(std::string& out, uint32_t n) { out += std::to_string(n); }
inline void write_value(std::string& out, bool b) { out += b ? "true" : "false"; }
// Defined next to the FieldsOf lists; each overload appends exactly one JSON value.
void write_value(std::string& out, const CertFingerprint& f);
void write_value(std::string& out, const std::array<uint8_t, 32>& bytes);
void write_value(std::string& out, const ProtocolVersion& v);
void write_value(std::string& out, const Permissions& p);
void write_value(std::string& out, RejectReason r);
void write_value(std::string& out, ErrorCode c);
void write_value(std::string& out, const std::vector<std::string>& list);
void write_value(std::string& out, const std::optional<std::string>& s);

// ---- field values: debug form

std::string debug_value(const std::string& s);
std::string debug_value(const SessionId& s);
std::string debug_value(HostId id);
std::string debug_value(uint32_t n);
std::string debug_value(bool b);
std::string debug_value(const CertFingerprint& f);
std::string debug_value(const std::array<uint8_t, 32>& bytes);
std::string debug_value(const ProtocolVersion& v);
std::string debug_value(const Permissions& p);
std::string debug_value(RejectReason r);
std::string debug_value(ErrorCode c);
std::string debug_value(const std::vector<std::string>& list);
std::string debug_value(const std::optional<std::string>& s);
std::string masked_value(const std::optional<std::string>& s);
// Fallback for any masked field type that has no overload of its own.
template <class T>
std::string masked_value(const T&) {
  return "<redacted>";
}

// ---- field values: reading (second step, no position)

Result<void> read_value(std::string& out, const json::Value& v);
Result<void> read_value(SessionId& out, const json::Value& v);
Result<void> read_value(HostId& out, const json::Value& v);
Result<void> read_value(uint32_t& out, const json::Value& v);
Result<void> read_value(bool& out, const json::Value& v);
Result<void> read_value(CertFingerprint& out, const json::Value& v);
Result<void> read_value(std::array<uint8_t, 32>& out, const json::Value& v);
Result<void> read_value(ProtocolVersion& out, const json::Value& v);
Result<void> read_value(Permissions& out, const json::Value& v);
Result<void> read_value(RejectReason& out, const json::Value& v);
Result<void> read_value(ErrorCode& out, const json::Value& v);
Result<void> read_value(std::vector<std::string>& out, const json::Value& v);
Result<void> read_value(std::optional<std::string>& out, const json::Value& v);

// Marks std::optional fields, which read_struct lets an object omit.
template <class>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

// Calls f on tuple element i, chosen at run time by folding over every compile-time index; an i
// past the end calls nothing.
template <class Tuple, class F>
void with_element(Tuple&& t, size_t i, F&& f) {
  [&]<size_t... I>(std::index_sequence<I...>) { ((I == i ? (void)f(std::get<I>(t)) : void()), ...); }
  (std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<Tuple>>>{});
}

// ---- one variant

template <class T>
void write_struct(std::string& out, const T& value) {
  using F = FieldsOf<T>;
  out += "{\"type\":";
  json::write_string(out, F::tag);
  // tie() takes a non-const reference; the fields are only read here.
  auto tied = F::tie(const_cast<T&>(value));
  size_t i = 0;
  // Each field appends a comma, its quoted name, a colon and its value, e.g.
  // {"type":"bye","session":"s1"}; a unit variant ends right after the tag.
  std::apply(
      [&](const auto&... field) {
        ((out.push_back(','), json::write_string(out, F::names[i]), out.push_back(':'), write_value(out, field), ++i),
         ...);
      },
      tied);
  out.push_back('}');
}

// Produces "Name { field: value, ... }", or the bare name for a unit variant. Bit i of masked
// switches field i to masked_value, so ServerMessage::TurnCreds shows credential: <redacted>.
template <class T>
std::string debug_struct(const T& value) {
  using F = FieldsOf<T>;
  std::string out(F::name);
  if constexpr (F::names.size() == 0) {
    return out;
  } else {
    out += " { ";
    auto tied = F::tie(const_cast<T&>(value));
    size_t i = 0;
    std::apply(
        [&](const auto&... field) {
          ((out += (i ? ", " : ""), out += F::names[i], out += ": ",
            out += ((F::masked >> i) & 1) ? masked_value(field) : debug_value(field), ++i),
           ...);
        },
        tied);
    return out + " }";
  }
}

// Second step: the variant's fields from the kept members (an object) or
// the elements after the tag (an array).
template <class T>
Result<T> read_struct(const json::Value& rest, std::string_view enum_name) {
  using F = FieldsOf<T>;
  // Value-initialised, so fields without default initialisers, such as the 32-byte key, start
  // zeroed and optional fields start empty.
  T out{};
  if constexpr (F::names.size() == 0) {
    // Extra members of an object are not checked for a unit variant, but any element after the tag
    // in an array is refused.
    if (rest.is_array() && rest.size() > 0)
      return Error("invalid length " + std::to_string(rest.size()) + ", expected 0 elements in sequence");
    return out;
  } else {
    auto tied = F::tie(out);
    uint32_t optional_mask = 0;
    [&]<size_t... I>(std::index_sequence<I...>) {
      ((optional_mask |= is_optional<std::remove_cvref_t<std::tuple_element_t<I, decltype(tied)>>> ? (1u << I) : 0u),
       ...);
    }
    (std::make_index_sequence<std::tuple_size_v<decltype(tied)>>{});
    // E.g. "struct variant ServerMessage::Offer", used in read_record's length refusals.
    const std::string expecting = "struct variant " + std::string(enum_name) + "::" + std::string(F::name);
    auto r = read_record(rest, F::names, optional_mask, expecting, [&](size_t i, const json::Value& v) {
      Result<void> res;
      // read_record passes a field index; with_element turns it into the matching tie element and
      // so picks the read_value overload for that field's type.
      with_element(tied, i, [&](auto& field) { res = read_value(field, v); });
      return res;
    });
    if (!r) return std::move(r).error();
    return out;
  }
}

// ---- whole enumerations

template <class Variant>
constexpr auto tags_of() {
  // Tags in alternative order, so the index returned by read_tag is also the variant index.
  return []<size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{FieldsOf<std::variant_alternative_t<I, Variant>>::tag...};
  }
  (std::make_index_sequence<std::variant_size_v<Variant>>{});
}

template <class Variant>
std::string write_variant(const Variant& v) {
  std::string out;
  std::visit([&](const auto& alt) { write_struct(out, alt); }, v);
  return out;
}

template <class Variant>
std::string debug_variant(const Variant& v) {
  return std::visit([](const auto& alt) { return debug_struct(alt); }, v);
}

template <class Variant>
std::string_view tag_of(const Variant& v) {
  return std::visit([](const auto& alt) { return FieldsOf<std::remove_cvref_t<decltype(alt)>>::tag; }, v);
}

// The result of the first reading step, holding the tag's variant index.
struct Tagged {
  size_t tag = 0;
  json::Value rest;  // the other members (an object, duplicates kept) or the further elements
};

// The variant index of the tag value that stands next; errors carry the position.
Result<size_t> read_tag(json::detail::Reader& r, std::span<const std::string_view> tags);
// First step of a message tagged from inside its own object.
Result<Tagged> read_internally_tagged(json::detail::Reader& r, std::span<const std::string_view> tags,
                                      std::string_view expecting);

template <class Variant>
Result<Variant> read_variant(std::string_view text, std::string_view enum_name) {
  // Built once per Variant.
  static constexpr auto kTags = tags_of<Variant>();
  json::detail::Reader r(text);
  auto tagged = read_internally_tagged(r, kTags, "internally tagged enum " + std::string(enum_name));
  if (!tagged) return std::move(tagged).error();
  // Placeholder; read_tag only returns indices within kTags, so the fold below always replaces it.
  Result<Variant> out = Error("unknown variant");
  // Picks the alternative whose index equals the run-time tag and constructs the variant by that
  // index.
  [&]<size_t... I>(std::index_sequence<I...>) {
    ((I == tagged->tag ? (void)([&] {
       auto alt = read_struct<std::variant_alternative_t<I, Variant>>(tagged->rest, enum_name);
       if (alt) out = Variant(std::in_place_index<I>, std::move(*alt));
       else out = std::move(alt).error();
     }())
                       : void()),
     ...);
  }
  (std::make_index_sequence<std::variant_size_v<Variant>>{});
  // Field errors are returned before trailing input is checked, so they take precedence over
  // anything after the message.
  if (!out) return out;
  if (auto e = r.end(); !e) return std::move(e).error();
  return out;
}

}  // namespace norbe::transport::detail
