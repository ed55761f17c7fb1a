/*
 * Encodes bytes as standard base64 with "=" padding and decodes it strictly. A 256-entry table
 * built at compile time maps each byte to its 6-bit symbol value, or to 0xFF for anything outside
 * the alphabet. The decoder converts every complete quad except the last one directly. It then
 * checks the final, possibly padded group separately: where the padding sits, how many symbols and
 * "=" there are, and that the unused low bits are zero.
 */
#include "transport/messages/base64.hpp"

#include <array>

namespace norbe {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;

// '=' is not in the alphabet, so it maps to kInvalid like any other foreign byte, and the padding
// logic below handles it separately.
constexpr std::array<uint8_t, 256> make_table() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = i;
  return t;
}
constexpr std::array<uint8_t, 256> kTable = make_table();

Error invalid_symbol(size_t offset, uint8_t byte) {
  return Error("Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".");
}
}  // namespace

std::string base64_encode(std::span<const uint8_t> bytes) {
  std::string out;
  // Every 3 input bytes, or a final 1 or 2, become 4 symbols; for example, 4 bytes reserve (6/3)*4
  // = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  // One leftover byte gives 2 symbols and "==", two give 3 symbols and "="; for example, the
  // single byte 0xFF gives n = 0xFF0000, symbols 63 and 48, so "/w==".
  const size_t rest = bytes.size() - i;
  if (rest == 1) {
    const uint32_t n = uint32_t{bytes[i]} << 16;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    const uint32_t n = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

Result<std::vector<uint8_t>> base64_decode(std::string_view text) {
  const size_t len = text.size();
  const size_t rem = len % 4;
  auto byte_at = [&](size_t k) { return static_cast<uint8_t>(text[k]); };

  // A single stray byte at the end (a line break, say) is reported as a symbol.
  if (rem == 1) {
    // Any other single byte falls through and is refused later by the length check.
    const uint8_t last = byte_at(len - 1);
    if (last != '=' && kTable[last] == kInvalid) return invalid_symbol(len - 1, last);
  }
  // Every complete quad but the last one, which may hold padding.
  size_t body = len - rem;
  // For example, length 8 gives body 4, leaving the last quad to the tail loop; lengths 6 or 7
  // give body 4 with a 2- or 3-symbol tail.
  body = rem == 0 ? (body >= 4 ? body - 4 : 0) : body;

  std::vector<uint8_t> out;
  out.reserve(len / 4 * 3 + 3);
  for (size_t q = 0; q < body; q += 4) {
    uint32_t n = 0;
    for (size_t k = 0; k < 4; ++k) {
      const uint8_t m = kTable[byte_at(q + k)];
      if (m == kInvalid) return invalid_symbol(q + k, byte_at(q + k));
      n = (n << 6) | m;
    }
    out.push_back(static_cast<uint8_t>(n >> 16));
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  }

  // The last, possibly short or padded, quad.
  size_t morsel_count = 0;
  size_t padding = 0;
  size_t first_padding = 0;
  uint8_t last_symbol = 0;
  std::array<uint8_t, 4> morsels{};
  // "=" may only appear at the third or fourth place of the last group, and once padding starts, a
  // later symbol is reported at the first "=".
  for (size_t k = body; k < len; ++k) {
    const uint8_t b = byte_at(k);
    const size_t leftover = k - body;
    if (b == '=') {
      if (leftover < 2) return invalid_symbol(k, b);
      if (padding == 0) first_padding = k;
      ++padding;
      continue;
    }
    if (padding > 0) return invalid_symbol(first_padding, '=');
    if (leftover >= 4) return invalid_symbol(k, b);  // unreachable: at most 4 left
    const uint8_t m = kTable[b];
    if (m == kInvalid) return invalid_symbol(k, b);
    last_symbol = b;
    morsels[morsel_count++] = m;
  }
  // Fewer than 2 symbols cannot hold a byte; empty input passes every check and decodes to
  // nothing.
  if (len > 0 && morsel_count < 2) return Error("Invalid input length: " + std::to_string(body + morsel_count));
  // Padding is required: "QQ" (2 symbols) and "QQ=" fail, "QQ==" passes.
  if ((padding + morsel_count) % 4 != 0) return Error("Invalid padding");

  // 2 symbols carry 12 bits, giving 1 byte; 3 give 2 bytes; 4 give 3 bytes.
  const size_t tail_bytes = morsel_count * 6 / 8;
  // The symbols are packed from bit 31 downward, and every bit below the tail bytes must be zero;
  // "QQ==" gives n = 0x41000000, so it decodes to 0x41, while "QR==" leaves 0x100000 set and is
  // refused.
  const uint32_t n = (uint32_t{morsels[0]} << 26) | (uint32_t{morsels[1]} << 20) | (uint32_t{morsels[2]} << 14) |
                     (uint32_t{morsels[3]} << 8);
  const uint32_t mask = tail_bytes >= 4 ? 0 : (~uint32_t{0} >> (tail_bytes * 8));
  if (n & mask)
    return Error("Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
                 std::to_string(body + morsel_count - 1) + ".");
  for (size_t k = 0; k < tail_bytes; ++k) out.push_back(static_cast<uint8_t>(n >> (24 - 8 * k)));
  return out;
}

}  // namespace norbe
