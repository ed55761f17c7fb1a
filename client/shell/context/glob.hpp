#pragma once
// Glob patterns for window and web-view labels: "*" (any run, also empty),
// "?" (one character), "[abc]", "[a-z]", "[!a]" and "\" to escape.
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime/error.hpp"

namespace norbe::shell {

class Glob {
 public:
  static Result<Glob> compile(std::string_view pattern);
  bool matches(std::string_view text) const;
  const std::string& pattern() const { return pattern_; }

 private:
  struct Token {
    enum Kind { Literal, AnyOne, AnyRun, Set } kind;
    char ch = 0;
    bool negated = false;
    std::vector<std::pair<char, char>> ranges;
  };
  std::string pattern_;
  std::vector<Token> tokens_;
  bool match_from(std::size_t ti, std::string_view text) const;
};

}  // namespace norbe::shell
