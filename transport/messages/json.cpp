/*
 * Represents JSON values, writes them compactly, and reads them with a strict Reader whose errors
 * end in " at line L column C". A Value carries a type tag, and each number keeps a kind (U64, I64
 * or F64) along with the text it is written with, so parsed numbers are written back exactly as
 * spelled. Objects are sequences of key/value members, searched linearly unless sorted_object()
 * created them; such objects stay ordered for binary search. The Reader walks a string_view by
 * index, limits nesting through enter(), and can either build values or skip them iteratively.
 * parse() reads exactly one document and lets a repeated key's last value win.
 */
#include "transport/messages/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <unordered_map>

#include "transport/messages/json_reader.hpp"
#include "transport/messages/utf8.hpp"

namespace norbe::json {

// ---------------------------------------------------------------- Value

Value Value::from_u64(uint64_t n) {
  // str_ holds the decimal text that write_to() emits for this number.
  Value v;
  v.type_ = Type::Number;
  v.kind_ = NumberKind::U64;
  v.u64_ = n;
  v.str_ = std::to_string(n);
  return v;
}

Value Value::from_i64(int64_t n) {
  // Non-negative values are stored as U64, so from_i64(5) == from_u64(5); operator== compares
  // kinds first and would otherwise tell them apart.
  if (n >= 0) return from_u64(static_cast<uint64_t>(n));
  Value v;
  v.type_ = Type::Number;
  v.kind_ = NumberKind::I64;
  v.i64_ = n;
  v.str_ = std::to_string(n);
  return v;
}

Value Value::from_f64(double d) {
  Value v;
  v.type_ = Type::Number;
  v.kind_ = NumberKind::F64;
  v.f64_ = d;
  // Non-finite doubles carry the text "null", matching what write_to() prints for them.
  v.str_ = std::isfinite(d) ? format_double(d) : std::string("null");
  return v;
}

// Used by the reader so that, for example, "1.50" or "1E2" is written back unchanged instead of
// reformatted.
Value Value::number_with_text(NumberKind kind, uint64_t u, int64_t i, double d, std::string text) {
  Value v;
  v.type_ = Type::Number;
  v.kind_ = kind;
  v.u64_ = u;
  v.i64_ = i;
  v.f64_ = d;
  v.str_ = std::move(text);
  return v;
}

Value Value::array(Array elements) {
  Value v;
  v.type_ = Type::Array;
  v.arr_ = std::move(elements);
  return v;
}

Value Value::object(Object members) {
  Value v;
  v.type_ = Type::Object;
  v.obj_ = std::move(members);
  return v;
}

// Only set() keeps such an object ordered, which find()'s binary search depends on.
Value Value::sorted_object() {
  Value v;
  v.type_ = Type::Object;
  v.sorted_ = true;
  return v;
}

bool Value::is_i64() const {
  if (!is_number()) return false;
  if (kind_ == NumberKind::I64) return true;
  // A U64 counts up to 2^63-1; for example, 2^63 is not an i64.
  return kind_ == NumberKind::U64 && u64_ <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
}

int64_t Value::as_i64() const {
  // Returns 0 when the number does not fit, so callers must ask is_i64() to tell that apart from a
  // real 0.
  if (!is_i64()) return 0;
  return kind_ == NumberKind::I64 ? i64_ : static_cast<int64_t>(u64_);
}

double Value::as_double() const {
  if (!is_number()) return 0;
  switch (kind_) {
    case NumberKind::U64: return static_cast<double>(u64_);
    case NumberKind::I64: return static_cast<double>(i64_);
    case NumberKind::F64: return f64_;
  }
  return 0;
}

namespace {
// These let the typed accessors return a reference even when the type does not match.
const std::string kEmptyString;
const Value::Array kEmptyArray;
const Value::Object kEmptyObject;
}  // namespace

const std::string& Value::as_string() const { return is_string() ? str_ : kEmptyString; }
const std::string& Value::number_text() const { return is_number() ? str_ : kEmptyString; }
const Value::Array& Value::as_array() const { return is_array() ? arr_ : kEmptyArray; }
const Value::Object& Value::as_object() const { return is_object() ? obj_ : kEmptyObject; }

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  if (sorted_) {
    auto it = std::lower_bound(obj_.begin(), obj_.end(), key,
                               [](const Member& m, std::string_view k) { return m.first < k; });
    return it != obj_.end() && it->first == key ? &it->second : nullptr;
  }
  for (const Member& m : obj_)
    if (m.first == key) return &m.second;
  return nullptr;
}

Value* Value::find(std::string_view key) { return const_cast<Value*>(static_cast<const Value&>(*this).find(key)); }

Value& Value::set(std::string key, Value v) {
  // set() turns a null value into an empty unsorted object and leaves other non-objects unchanged;
  // an existing key is replaced in place, keeping its position.
  if (is_null()) *this = object();
  if (!is_object()) return *this;
  if (Value* existing = find(key)) {
    *existing = std::move(v);
    return *this;
  }
  if (sorted_) {
    auto it = std::lower_bound(obj_.begin(), obj_.end(), key,
                               [](const Member& m, const std::string& k) { return m.first < k; });
    obj_.insert(it, Member(std::move(key), std::move(v)));
  } else {
    obj_.emplace_back(std::move(key), std::move(v));
  }
  return *this;
}

Value& Value::push(Value v) {
  // push() likewise turns null into an array and ignores other types.
  if (is_null()) *this = array();
  if (is_array()) arr_.push_back(std::move(v));
  return *this;
}

size_t Value::size() const {
  if (is_array()) return arr_.size();
  if (is_object()) return obj_.size();
  return 0;
}

// Numbers of different kinds are unequal even when their values match (1 vs 1.0), number text is
// ignored ("1.50" equals "1.5"), a NaN is unequal to itself, and objects compare their members in
// order.
bool operator==(const Value& a, const Value& b) {
  if (a.type_ != b.type_) return false;
  switch (a.type_) {
    case Value::Type::Null: return true;
    case Value::Type::Bool: return a.bool_ == b.bool_;
    case Value::Type::Number:
      if (a.kind_ != b.kind_) return false;
      switch (a.kind_) {
        case Value::NumberKind::U64: return a.u64_ == b.u64_;
        case Value::NumberKind::I64: return a.i64_ == b.i64_;
        case Value::NumberKind::F64: return a.f64_ == b.f64_;
      }
      return false;
    case Value::Type::String: return a.str_ == b.str_;
    case Value::Type::Array: return a.arr_ == b.arr_;
    case Value::Type::Object: return a.obj_ == b.obj_;
  }
  return false;
}

// ---------------------------------------------------------------- writing

void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;  // start of the pending unescaped run
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(s.substr(run));
  out.push_back('"');
}

std::string quote(std::string_view s) {
  std::string out;
  write_string(out, s);
  return out;
}

void write_to(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: out += "null"; return;
    case Value::Type::Bool: out += v.as_bool() ? "true" : "false"; return;
    case Value::Type::Number:
      // Finite numbers print their stored text, so parsed input keeps its spelling.
      if (v.is_double() && !std::isfinite(v.as_double())) {
        out += "null";
      } else {
        out += v.number_text();
      }
      return;
    case Value::Type::String: write_string(out, v.as_string()); return;
    case Value::Type::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_to(out, e);
      }
      out.push_back(']');
      return;
    }
    case Value::Type::Object: {
      out.push_back('{');
      bool first = true;
      for (const Member& m : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, m.first);
        out.push_back(':');
        write_to(out, m.second);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string write(const Value& v) {
  std::string out;
  write_to(out, v);
  return out;
}

// Takes the shortest round-trip digits from to_chars in scientific form and places the decimal
// point itself. Tracing 1234.5: the digits are "12345" and the exponent is 3, so k=-1 and kk=4,
// giving "1234.5". 100 becomes "100.0", 0.001 becomes "0.001", 1e20 becomes "1e20", and 1.5e-7
// becomes "1.5e-7".
std::string format_double(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  std::string_view es = sci.substr(e + 1);
  // from_chars for integers accepts a leading '-' but not '+', so the '+' is removed first.
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp10);
  const int n = static_cast<int>(digits.size());
  const int k = exp10 - (n - 1);  // value = digits * 10^k
  const int kk = n + k;           // place of the decimal point
  // Integers with at most 16 digits before the point are written whole with ".0" added; zero
  // becomes "0.0".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string debug_quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >> 4) out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
          out.push_back('}');
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

// Gives the wording of invalid_type_here's messages, for example "integer `5`" or "string \"x\"".
std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Type::Number:
      switch (v.number_kind()) {
        case Value::NumberKind::U64: return "integer `" + std::to_string(v.as_u64()) + "`";
        case Value::NumberKind::I64: return "integer `" + std::to_string(v.as_i64()) + "`";
        case Value::NumberKind::F64: return "floating point `" + format_double(v.as_double()) + "`";
      }
      return "number";
    case Value::Type::String: {
      return "string " + debug_quote(v.as_string());
    }
    case Value::Type::Array: return "sequence";
    case Value::Type::Object: return "map";
  }
  return "value";
}

// ---------------------------------------------------------------- reading

namespace detail {

namespace {
bool is_ws(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Only the four JSON whitespace bytes are skipped.
int Reader::peek_ws() {
  while (i_ < in_.size() && is_ws(static_cast<unsigned char>(in_[i_]))) ++i_;
  return peek();
}

std::string Reader::position_suffix(size_t index) const {
  index = std::min(index, in_.size());
  std::string_view before = in_.substr(0, index);
  const size_t nl = before.rfind('\n');
  const size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
  const size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
  return " at line " + std::to_string(line) + " column " + std::to_string(index - line_start);
}

Error Reader::error(std::string_view message) const { return Error(std::string(message) + position_suffix(i_)); }

Error Reader::peek_error(std::string_view message) const {
  return Error(std::string(message) + position_suffix(std::min(in_.size(), i_ + 1)));
}

// Each container costs one unit of the depth budget; when the budget runs out, the unit is
// restored and the container is refused before its bracket is consumed. parse_value_at() calls
// leave() once the container closes.
Result<void> Reader::enter() {
  if (--remaining_depth_ == 0) {
    ++remaining_depth_;
    return peek_error("recursion limit exceeded");
  }
  return {};
}

Result<void> Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (i_ >= in_.size()) return error("EOF while parsing a value");
    const char c = in_[i_++];
    if (c != expected) return error("expected ident");
  }
  return {};
}

// On short input the index jumps to the end, so the error points at the end of input; on a bad
// digit all four places are skipped first.
Result<uint16_t> Reader::decode_hex_escape() {
  if (in_.size() - i_ < 4) {
    i_ = in_.size();
    return error("EOF while parsing a string");
  }
  uint16_t n = 0;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(in_[i_ + static_cast<size_t>(k)]);
    if (h < 0) {
      i_ += 4;
      return error("invalid escape");
    }
    n = static_cast<uint16_t>((n << 4) | h);
  }
  i_ += 4;
  return n;
}

Result<void> Reader::parse_escape(std::string& out) {
  if (i_ >= in_.size()) return error("EOF while parsing a string");
  const char c = in_[i_++];
  switch (c) {
    case '"': out.push_back('"'); return {};
    case '\\': out.push_back('\\'); return {};
    case '/': out.push_back('/'); return {};
    case 'b': out.push_back('\b'); return {};
    case 'f': out.push_back('\f'); return {};
    case 'n': out.push_back('\n'); return {};
    case 'r': out.push_back('\r'); return {};
    case 't': out.push_back('\t'); return {};
    case 'u': break;
    default: return error("invalid escape");
  }
  auto n1 = decode_hex_escape();
  if (!n1) return std::move(n1).error();
  const uint32_t hi = *n1;
  // A low surrogate without a high one before it is refused.
  if (hi >= 0xDC00 && hi <= 0xDFFF) return error("lone leading surrogate in hex escape");
  if (hi < 0xD800 || hi > 0xDBFF) {
    utf8::append(out, hi);
    return {};
  }
  if (peek() == -1) return error("EOF while parsing a string");
  if (peek() != '\\') {
    eat();
    return error("unexpected end of hex escape");
  }
  eat();
  if (peek() == -1) return error("EOF while parsing a string");
  if (peek() != 'u') {
    eat();
    return error("unexpected end of hex escape");
  }
  eat();
  auto n2 = decode_hex_escape();
  if (!n2) return std::move(n2).error();
  const uint32_t lo = *n2;
  if (lo < 0xDC00 || lo > 0xDFFF) return error("lone leading surrogate in hex escape");
  utf8::append(out, (((hi - 0xD800) << 10) | (lo - 0xDC00)) + 0x10000);
  return {};
}

// Called after the opening quote has been consumed. Unescaped runs are copied in one piece, and
// escapes are decoded into the same buffer.
Result<std::string> Reader::parse_string() {
  std::string out;
  size_t run = i_;
  while (true) {
    if (i_ >= in_.size()) return error("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(in_[i_]);
    if (c == '"') {
      out.append(in_.substr(run, i_ - run));
      ++i_;
      // UTF-8 validity is checked once on the finished string, so it covers both raw bytes and
      // decoded escapes.
      if (!utf8::valid(out)) return error("invalid unicode code point");
      return out;
    }
    if (c == '\\') {
      out.append(in_.substr(run, i_ - run));
      ++i_;
      if (auto r = parse_escape(out); !r) return std::move(r).error();
      run = i_;
      continue;
    }
    // Raw bytes below 0x20 must be escaped; the index is advanced first so that the column names
    // the byte.
    if (c < 0x20) {
      ++i_;
      return error("control character (\\u0000-\\u001F) found while parsing a string");
    }
    ++i_;
  }
}

Result<void> Reader::ignore_string() {
  while (true) {
    if (i_ >= in_.size()) return error("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(in_[i_]);
    if (c == '"') {
      ++i_;
      return {};
    }
    if (c == '\\') {
      ++i_;
      if (i_ >= in_.size()) return error("EOF while parsing a string");
      const char e = in_[i_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't': break;
        case 'u':
          if (auto r = decode_hex_escape(); !r) return std::move(r).error();
          break;
        default: return error("invalid escape");
      }
      continue;
    }
    if (c < 0x20) {
      ++i_;
      return error("control character (\\u0000-\\u001F) found while parsing a string");
    }
    ++i_;
  }
}

// Reads -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?. Integers that fit in 64 bits become U64,
// negative integers down to -2^63 become I64, and anything with a fraction, an exponent or
// overflow, as well as -0 and values below -2^63, becomes F64. The input text is kept in every
// case.
Result<Value> Reader::parse_number() {
  const size_t start = i_;
  bool negative = false;
  if (peek() == '-') {
    negative = true;
    eat();
  }
  if (i_ >= in_.size()) return error("EOF while parsing a value");
  const char first = in_[i_++];
  uint64_t mantissa = 0;
  bool overflow = false;
  if (first == '0') {
    // A leading zero may not be followed by another digit, so "01" is refused.
    if (is_digit(peek())) return peek_error("invalid number");
  } else if (first >= '1' && first <= '9') {
    mantissa = static_cast<uint64_t>(first - '0');
    while (is_digit(peek())) {
      const auto d = static_cast<uint64_t>(in_[i_] - '0');
      // On overflow the value wraps but is only flagged; the float path re-reads the text, so 2^64
      // = 18446744073709551616 becomes an F64.
      if (mantissa > (std::numeric_limits<uint64_t>::max() - d) / 10) overflow = true;
      mantissa = mantissa * 10 + d;
      eat();
    }
  } else {
    return error("invalid number");
  }
  bool is_float = overflow;
  if (peek() == '.') {
    is_float = true;
    eat();
    if (!is_digit(peek())) {
      if (peek() == -1) return peek_error("EOF while parsing a value");
      return peek_error("invalid number");
    }
    while (is_digit(peek())) eat();
  }
  if (peek() == 'e' || peek() == 'E') {
    is_float = true;
    eat();
    if (peek() == '+' || peek() == '-') eat();
    if (i_ >= in_.size()) return error("EOF while parsing a value");
    if (!is_digit(in_[i_++])) return error("invalid number");
    while (is_digit(peek())) eat();
  }
  std::string text(in_.substr(start, i_ - start));
  if (!is_float) {
    if (!negative) return Value::number_with_text(Value::NumberKind::U64, mantissa, 0, 0, std::move(text));
    if (mantissa != 0 && mantissa <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
      // The negation is done unsigned, so "-9223372036854775808" gives exactly INT64_MIN.
      const int64_t n = static_cast<int64_t>(0 - mantissa);
      return Value::number_with_text(Value::NumberKind::I64, 0, n, 0, std::move(text));
    }
    // -0 and integers below the 64-bit range read as floating point.
  }
  double d = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), d);
  // from_chars reports both overflow and underflow as out of range, so the decimal exponent of the
  // first significant digit is recomputed. "1e400" gives magnitude 400 and is refused. "1e-400"
  // and "0.0001e-400" (magnitude -404) read as a zero carrying the input's sign. Long exponents
  // stop accumulating at about 10^9 so that the sum cannot overflow.
  if (res.ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow by the decimal exponent of the first
    // significant digit.
    std::string_view t(text);
    if (t.front() == '-') t.remove_prefix(1);
    const size_t epos = t.find_first_of("eE");
    std::string_view mant = t.substr(0, epos);
    long long exp10 = 0;
    if (epos != std::string_view::npos) {
      std::string_view es = t.substr(epos + 1);
      bool eneg = false;
      if (!es.empty() && (es[0] == '+' || es[0] == '-')) {
        eneg = es[0] == '-';
        es.remove_prefix(1);
      }
      for (char c : es) {
        exp10 = exp10 * 10 + (c - '0');
        if (exp10 > 1000000000LL) break;
      }
      if (eneg) exp10 = -exp10;
    }
    const size_t dot = mant.find('.');
    const std::string_view int_part = mant.substr(0, dot);
    long long magnitude;
    const size_t nz = int_part.find_first_not_of('0');
    if (nz != std::string_view::npos) {
      magnitude = static_cast<long long>(int_part.size() - nz) - 1 + exp10;
    } else {
      const std::string_view frac = dot == std::string_view::npos ? std::string_view() : mant.substr(dot + 1);
      const size_t fnz = frac.find_first_not_of('0');
      magnitude = fnz == std::string_view::npos ? -1 : exp10 - static_cast<long long>(fnz) - 1;
    }
    if (magnitude > 0) return error("number out of range");
    d = negative ? -0.0 : 0.0;
  } else if (res.ec != std::errc() || !std::isfinite(d)) {
    return error("number out of range");
  }
  return Value::number_with_text(Value::NumberKind::F64, 0, 0, d, std::move(text));
}

// The first call accepts only a key's opening quote or "}", and later calls require "," followed
// by a key. The quote itself is left for the caller to consume.
Result<bool> Reader::has_next_key(bool& first) {
  const int c = peek_ws();
  if (c == -1) return peek_error("EOF while parsing an object");
  if (c == '}') return false;
  if (first) {
    first = false;
    if (c == '"') return true;
    return peek_error("key must be a string");
  }
  if (c != ',') return peek_error("expected `,` or `}`");
  eat();
  const int k = peek_ws();
  if (k == '"') return true;
  if (k == '}') return peek_error("trailing comma");
  if (k == -1) return peek_error("EOF while parsing a value");
  return peek_error("key must be a string");
}

Result<void> Reader::parse_colon() {
  const int c = peek_ws();
  if (c == ':') {
    eat();
    return {};
  }
  if (c == -1) return peek_error("EOF while parsing an object");
  return peek_error("expected `:`");
}

// The first element is accepted whatever its first byte is, and parse_value_at() reports a bad
// one.
Result<bool> Reader::has_next_element(bool& first) {
  const int c = peek_ws();
  if (c == -1) return peek_error("EOF while parsing a list");
  if (c == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') return peek_error("expected `,` or `]`");
  eat();
  const int k = peek_ws();
  if (k == ']') return peek_error("trailing comma");
  if (k == -1) return peek_error("EOF while parsing a value");
  return true;
}

Result<void> Reader::end_object() {
  const int c = peek_ws();
  if (c == '}') {
    eat();
    return {};
  }
  if (c == ',') {
    eat();
    if (peek_ws() == '}') return peek_error("trailing comma");
    return peek_error("trailing characters");
  }
  if (c == -1) return peek_error("EOF while parsing an object");
  return peek_error("trailing characters");
}

Result<void> Reader::end_array() {
  const int c = peek_ws();
  if (c == ']') {
    eat();
    return {};
  }
  if (c == ',') {
    eat();
    if (peek_ws() == ']') return peek_error("trailing comma");
    return peek_error("trailing characters");
  }
  if (c == -1) return peek_error("EOF while parsing a list");
  return peek_error("trailing characters");
}

// Only whitespace may follow the top-level value.
Result<void> Reader::end() {
  if (peek_ws() != -1) return peek_error("trailing characters");
  return {};
}

Result<Value> Reader::parse_value(bool keep_duplicates) { return parse_value_at(keep_duplicates); }

Result<Value> Reader::parse_value_at(bool keep_duplicates) {
  const int c = peek_ws();
  switch (c) {
    case -1: return peek_error("EOF while parsing a value");
    case 'n':
      eat();
      if (auto r = parse_ident("ull"); !r) return std::move(r).error();
      return Value();
    case 't':
      eat();
      if (auto r = parse_ident("rue"); !r) return std::move(r).error();
      return Value(true);
    case 'f':
      eat();
      if (auto r = parse_ident("alse"); !r) return std::move(r).error();
      return Value(false);
    // The string is stored without the surrounding quotes.
    case '"': {
      eat();
      auto s = parse_string();
      if (!s) return std::move(s).error();
      return Value(std::move(*s));
    }
    case '[': {
      if (auto r = enter(); !r) return std::move(r).error();
      eat();
      Value::Array elements;
      bool first = true;
      while (true) {
        auto more = has_next_element(first);
        if (!more) return std::move(more).error();
        if (!*more) break;
        auto v = parse_value_at(keep_duplicates);
        if (!v) return std::move(v).error();
        elements.push_back(std::move(*v));
      }
      if (auto r = end_array(); !r) return std::move(r).error();
      leave();
      return Value::array(std::move(elements));
    }
    case '{': {
      if (auto r = enter(); !r) return std::move(r).error();
      eat();
      Value::Object members;
      // Index of keys, built only for objects large enough to need it.
      std::unordered_map<std::string, size_t> index;
      bool first = true;
      while (true) {
        auto more = has_next_key(first);
        if (!more) return std::move(more).error();
        if (!*more) break;
        eat();
        auto key = parse_string();
        if (!key) return std::move(key).error();
        if (auto r = parse_colon(); !r) return std::move(r).error();
        auto v = parse_value_at(keep_duplicates);
        if (!v) return std::move(v).error();
        // Without keep_duplicates, a repeated key's later value replaces the earlier one in the
        // earlier one's place, so {"a":1,"b":2,"a":3} reads as a:3, b:2. With it, every pair is
        // kept in order.
        if (!keep_duplicates) {
          size_t found = members.size();
          // Below 16 members a linear scan is used. From 16 on, a hash index is built once from
          // the existing members and then kept up to date; a new key's slot is members.size(), the
          // position emplace_back gives it.
          if (members.size() < 16) {
            for (size_t k = 0; k < members.size(); ++k)
              if (members[k].first == *key) found = k;
          } else {
            if (index.empty())
              for (size_t k = 0; k < members.size(); ++k) index.emplace(members[k].first, k);
            auto it = index.find(*key);
            if (it != index.end()) found = it->second;
            else index.emplace(*key, members.size());
          }
          if (found != members.size()) {
            members[found].second = std::move(*v);
            continue;
          }
        }
        members.emplace_back(std::move(*key), std::move(*v));
      }
      if (auto r = end_object(); !r) return std::move(r).error();
      leave();
      return Value::object(std::move(members));
    }
    default:
      if (c == '-' || is_digit(c)) return parse_number();
      return peek_error("expected value");
  }
}

// Keeps an explicit stack instead of recursing, so enter() is never called and skipping has no
// depth limit. enclosing is the container the value just read belongs to, and stack holds the
// outer ones. accept_comma is false right after an opening bracket, where only a first element or
// the closing bracket may follow.
Result<void> Reader::ignore_value() {
  // Iterative, so that skipped members may nest to any depth; the stack of
  // open brackets is bounded by the input length.
  std::string stack;
  char enclosing = 0;
  while (true) {
    const int c = peek_ws();
    char frame = 0;
    switch (c) {
      case -1: return peek_error("EOF while parsing a value");
      case 'n':
        eat();
        if (auto r = parse_ident("ull"); !r) return r;
        break;
      case 't':
        eat();
        if (auto r = parse_ident("rue"); !r) return r;
        break;
      case 'f':
        eat();
        if (auto r = parse_ident("alse"); !r) return r;
        break;
      case '"':
        eat();
        if (auto r = ignore_string(); !r) return r;
        break;
      case '[':
      case '{':
        // The current container is saved before the new one becomes the frame.
        if (enclosing) stack.push_back(enclosing);
        enclosing = 0;
        eat();
        frame = static_cast<char>(c);
        break;
      default:
        if (c == '-' || is_digit(c)) {
          // Grammar only; the value itself is not needed.
          auto n = parse_number();
          if (!n) {
            const std::string& m = n.error().message();
            // Out-of-range numbers are grammatical and are skipped; the index already stands past
            // them.
            if (m.rfind("number out of range", 0) != 0) return std::move(n).error();
          }
          break;
        }
        return peek_error("expected value");
    }
    bool accept_comma;
    if (frame) {
      accept_comma = false;
    } else if (enclosing) {
      frame = enclosing;
      enclosing = 0;
      accept_comma = true;
    } else if (!stack.empty()) {
      frame = stack.back();
      stack.pop_back();
      accept_comma = true;
    } else {
      return {};
    }
    while (true) {
      const int n = peek_ws();
      if (n == ',' && accept_comma) {
        eat();
        break;
      }
      // A closing bracket finishes the frame and resumes the outer one, which may itself close or
      // take a comma next.
      if ((n == ']' && frame == '[') || (n == '}' && frame == '{')) {
        eat();
        if (stack.empty()) return {};
        frame = stack.back();
        stack.pop_back();
        accept_comma = true;
        continue;
      }
      if (n == -1) return peek_error(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
      if (accept_comma) return peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
      // Right after an opening bracket, control goes on to read the first element; a stray ","
      // there is then refused as "expected value", as is "[1,]".
      break;
    }
    // Inside an object each member starts with a key and a colon before its value.
    if (frame == '{') {
      const int k = peek_ws();
      if (k == -1) return peek_error("EOF while parsing an object");
      if (k != '"') return peek_error("key must be a string");
      eat();
      if (auto r = ignore_string(); !r) return r;
      const int col = peek_ws();
      if (col == -1) return peek_error("EOF while parsing an object");
      if (col != ':') return peek_error("expected `:`");
      eat();
    }
    enclosing = frame;
  }
}

// Containers are named without being read, and the error points at their bracket. A scalar is
// parsed in full and described, so its error points just past it, for example "invalid type:
// string \"x\", expected ...".
Error Reader::invalid_type_here(std::string_view expected) {
  const int c = peek_ws();
  if (c == -1) return peek_error("EOF while parsing a value");
  if (c == '[' || c == '{') {
    return error("invalid type: " + std::string(c == '[' ? "sequence" : "map") + ", expected " + std::string(expected));
  }
  auto v = parse_value_at(true);
  if (!v) return std::move(v).error();
  return error("invalid type: " + describe(*v) + ", expected " + std::string(expected));
}

}  // namespace detail

// Reads one value, with a repeated key's last value winning, and refuses anything but whitespace
// after it.
Result<Value> parse(std::string_view text) {
  detail::Reader r(text);
  auto v = r.parse_value(false);
  if (!v) return v;
  if (auto e = r.end(); !e) return std::move(e).error();
  return v;
}

}  // namespace norbe::json
