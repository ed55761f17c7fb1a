#pragma once
// The tokenizer behind every JSON reader here: one pass over the input with
// the byte index, from which errors get their " at line {} column {}".
// Message readers drive it member by member so that they can refuse a message
// at the place where reading stopped.
#include <cstddef>
#include <string>
#include <string_view>

#include "transport/messages/json.hpp"
#include "base/runtime/error.hpp"

namespace norbe::json::detail {

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  size_t index() const { return i_; }
  // Skips blanks, tabs, line feeds and carriage returns; the next byte or -1.
  int peek_ws();
  int peek() const { return i_ < in_.size() ? static_cast<unsigned char>(in_[i_]) : -1; }
  void eat() { ++i_; }

  // An error placed at the last byte read.
  Error error(std::string_view message) const;
  // An error placed at the next byte (the last byte at the end of input).
  Error peek_error(std::string_view message) const;
  std::string position_suffix(size_t index) const;

  // A whole value, blanks before it skipped. keep_duplicates keeps every
  // member of an object (message readers check duplicates themselves).
  Result<Value> parse_value(bool keep_duplicates);
  // Checks a value for well-formedness without keeping it; any depth.
  Result<void> ignore_value();
  // After the opening quote has been eaten.
  Result<std::string> parse_string();

  // Nesting: call before eating '[' or '{'; leave() after the closing one.
  Result<void> enter();
  void leave() { ++remaining_depth_; }

  // Object members: is there a next key (the opening quote is then next)?
  Result<bool> has_next_key(bool& first);
  Result<void> parse_colon();
  // Array elements: is there a next element?
  Result<bool> has_next_element(bool& first);
  // The closing brace or bracket after the members a reader wanted.
  Result<void> end_object();
  Result<void> end_array();
  // Only blanks may follow the value.
  Result<void> end();

  // "invalid type: {}, expected {}" for the value that stands next: a scalar
  // is read first (its own syntax errors win), an array or object is not.
  Error invalid_type_here(std::string_view expected);

 private:
  Result<Value> parse_value_at(bool keep_duplicates);
  Result<void> parse_ident(std::string_view rest);
  Result<Value> parse_number();
  Result<void> parse_escape(std::string& out);
  Result<void> ignore_string();
  Result<uint16_t> decode_hex_escape();

  std::string_view in_;
  size_t i_ = 0;
  int remaining_depth_ = 128;
};

}  // namespace norbe::json::detail
