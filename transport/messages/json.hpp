#pragma once
// A small JSON value type with a reader and a compact writer.
//
// The reader produces the refusal texts that our peers and the page see
// ("expected value at line 1 column 3", "recursion limit exceeded ..."), so
// it is our own rather than a library's. It never reads past its input,
// nests at most 127 arrays/objects and allocates at most in proportion to
// the input.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/runtime/error.hpp"

namespace norbe::json {

class Value;
using Member = std::pair<std::string, Value>;

class Value {
 public:
  enum class Type : uint8_t { Null, Bool, Number, String, Array, Object };
  // Non-negative integers are U64, negative integers I64, everything else
  // (fraction, exponent, or an integer outside 64 bits) F64.
  enum class NumberKind : uint8_t { U64, I64, F64 };
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : type_(Type::Bool), bool_(b) {}
  Value(const char* s) : Value(std::string(s)) {}
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(std::string s) : type_(Type::String), str_(std::move(s)) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Value(T n) {
    if constexpr (std::is_signed_v<T>) {
      if (n < 0) {
        *this = from_i64(static_cast<int64_t>(n));
        return;
      }
    }
    *this = from_u64(static_cast<uint64_t>(n));
  }
  Value(double d) { *this = from_f64(d); }

  static Value from_u64(uint64_t n);
  static Value from_i64(int64_t n);  // a non-negative value is stored as U64
  static Value from_f64(double d);
  // A number with the exact text it was read from (kept for writing).
  static Value number_with_text(NumberKind kind, uint64_t u, int64_t i, double d, std::string text);
  static Value array(Array elements = {});
  // Members in insertion order; duplicates are allowed when built this way.
  static Value object(Object members = {});
  // An object whose members are kept in byte-wise sorted key order.
  static Value sorted_object();

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::Null; }
  bool is_bool() const { return type_ == Type::Bool; }
  bool is_number() const { return type_ == Type::Number; }
  bool is_string() const { return type_ == Type::String; }
  bool is_array() const { return type_ == Type::Array; }
  bool is_object() const { return type_ == Type::Object; }
  bool is_integer() const { return is_number() && kind_ != NumberKind::F64; }
  bool is_u64() const { return is_number() && kind_ == NumberKind::U64; }
  // Any integer that fits in int64_t (a non-negative one included).
  bool is_i64() const;
  bool is_double() const { return is_number() && kind_ == NumberKind::F64; }
  NumberKind number_kind() const { return kind_; }

  // Accessors return a neutral value (false, 0, "", empty) for another type.
  bool as_bool() const { return is_bool() && bool_; }
  uint64_t as_u64() const { return is_u64() ? u64_ : 0; }
  int64_t as_i64() const;
  double as_double() const;  // any number as a double
  const std::string& as_string() const;
  // The number's text: as read, or as it is written.
  const std::string& number_text() const;
  const Array& as_array() const;
  const Object& as_object() const;
  bool sorted() const { return sorted_; }

  // Object member lookup: the first member with this key, or nullptr.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Object: replaces the value of an existing key or adds the member (at its
  // sorted place in a sorted object). A null value becomes an empty object first.
  Value& set(std::string key, Value v);
  // Array: appends. A null value becomes an empty array first.
  Value& push(Value v);
  // Elements of an array, members of an object, 0 otherwise.
  size_t size() const;

  // Numbers compare by kind and value (not text); objects member by member in order.
  friend bool operator==(const Value& a, const Value& b);

 private:
  Type type_ = Type::Null;
  NumberKind kind_ = NumberKind::U64;
  bool bool_ = false;
  bool sorted_ = false;
  uint64_t u64_ = 0;
  int64_t i64_ = 0;
  double f64_ = 0;
  std::string str_;  // string content, or number text
  Array arr_;
  Object obj_;
};

// Reads one JSON text: optional blanks, one value, optional blanks. Objects
// keep their members in input order; a repeated key keeps its first place and
// takes the last value. Errors end in " at line {} column {}".
Result<Value> parse(std::string_view text);

// Compact text: no blanks; strings escaped with \" \\ \b \t \n \f \r and
// lower-case \u00xx for the other control characters; "/" and non-ASCII as
// they are. A non-finite double is written as null.
std::string write(const Value& v);
void write_to(std::string& out, const Value& v);
// Appends s as a JSON string literal, quotes included.
void write_string(std::string& out, std::string_view s);
std::string quote(std::string_view s);

// How a value is named in "invalid type" texts: null, boolean `true`,
// integer `5`, floating point `1.5`, string "x", sequence, map.
std::string describe(const Value& v);
// Text between quotation marks with backslash escapes for quotation marks,
// backslashes and control characters, as debug texts show strings.
std::string debug_quote(std::string_view s);
// Shortest text that reads back to d, always with a decimal point or exponent
// ("1.0", "0.1", "1e300").
std::string format_double(double d);

}  // namespace norbe::json
