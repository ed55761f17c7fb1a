#pragma once
// The one UTF-8 decoder: strict (no overlong forms, no surrogates, nothing
// above U+10FFFF), with the replacement rule of the Unicode standard for text
// that is shown anyway.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace norbe::utf8 {

struct Step {
  std::uint32_t code_point;  // U+FFFD when not valid
  std::size_t length;        // bytes taken; for an ill-formed sequence its longest valid prefix (at least 1)
  bool valid;
};

// Decodes the sequence that starts at s[i]; i < s.size().
Step decode(std::string_view s, std::size_t i);

bool valid(std::string_view s);

// The text with every ill-formed sequence replaced by one U+FFFD.
std::string lossy(std::string_view bytes);

void append(std::string& out, std::uint32_t code_point);

}  // namespace norbe::utf8
