/*
 * Compiles a glob pattern once into tokens and matches whole strings against them. compile turns
 * each run of stars into one AnyRun token, '?' into AnyOne, escaped and plain characters into
 * Literal, and bracket classes into Set tokens of inclusive ranges. It fails on a dangling escape,
 * a reversed range or an unclosed class. matches calls match_from, which consumes one character
 * per non-star token and backtracks at each star.
 */
#include "client/shell/context/glob.hpp"

namespace norbe::shell {

Result<Glob> Glob::compile(std::string_view p) {
  Glob g;
  g.pattern_ = std::string(p);
  for (std::size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '*') {
      // Consecutive stars collapse, so "a**b" becomes Literal, AnyRun, Literal and the matcher
      // backtracks once per run.
      if (g.tokens_.empty() || g.tokens_.back().kind != Token::AnyRun)
        g.tokens_.push_back({Token::AnyRun, 0, false, {}});
    } else if (c == '?') {
      g.tokens_.push_back({Token::AnyOne, 0, false, {}});
    } else if (c == '\\') {
      if (i + 1 >= p.size()) return Error("invalid glob pattern `" + g.pattern_ + "`: dangling escape");
      g.tokens_.push_back({Token::Literal, p[++i], false, {}});
    } else if (c == '[') {
      Token t{Token::Set, 0, false, {}};
      std::size_t j = i + 1;
      if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
        t.negated = true;
        ++j;
      }
      bool closed = false;
      bool first = true;
      while (j < p.size()) {
        // A ']' right after '[' or '[!' is a member, not the end: "[]a]" matches ']' or 'a'.
        if (p[j] == ']' && !first) {
          closed = true;
          break;
        }
        char lo = p[j];
        // A '-' just before the closing ']' is literal: "[a-]" holds 'a' and '-'.
        if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
          char hi = p[j + 2];
          if (hi < lo) return Error("invalid glob pattern `" + g.pattern_ + "`: invalid range");
          t.ranges.emplace_back(lo, hi);
          j += 3;
        } else {
          t.ranges.emplace_back(lo, lo);
          ++j;
        }
        first = false;
      }
      if (!closed) return Error("invalid glob pattern `" + g.pattern_ + "`: unclosed character class");
      g.tokens_.push_back(std::move(t));
      i = j;
    } else {
      g.tokens_.push_back({Token::Literal, c, false, {}});
    }
  }
  return g;
}

bool Glob::match_from(std::size_t ti, std::string_view s) const {
  for (; ti < tokens_.size(); ++ti) {
    const Token& t = tokens_[ti];
    if (t.kind == Token::AnyRun) {
      // Tries every split, shortest skip first and including the empty rest: "*n" against "main"
      // fails at k = 0, 1 and 2 and succeeds at k = 3 with "n" left.
      for (std::size_t k = 0; k <= s.size(); ++k)
        if (match_from(ti + 1, s.substr(k))) return true;
      return false;
    }
    if (s.empty()) return false;
    char c = s.front();
    bool ok = true;
    if (t.kind == Token::Literal) ok = c == t.ch;
    if (t.kind == Token::Set) {
      bool in = false;
      for (auto [lo, hi] : t.ranges) in = in || (c >= lo && c <= hi);
      ok = in != t.negated;
    }
    if (!ok) return false;
    s.remove_prefix(1);
  }
  // Only an exhausted text counts once all tokens matched, so "main" does not match "main2".
  return s.empty();
}

bool Glob::matches(std::string_view text) const { return match_from(0, text); }

}  // namespace norbe::shell
