/*
 * Decodes and encodes UTF-8 one scalar value at a time. decode reads the lead byte and picks how
 * many continuation bytes follow and the narrower range of the first of them. It then reports the
 * code point and the number of bytes it took. valid and lossy both walk a string by those lengths,
 * so an ill-formed run is passed over by its longest valid prefix. append writes a code point in
 * its shortest form.
 */
#include "transport/messages/utf8.hpp"

namespace norbe::utf8 {

Step decode(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1, true};
  std::size_t need = 0;
  // Narrowing the second byte is what rules out overlong forms (E0 needs A0 and up, F0 needs 90
  // and up), surrogates (ED stops at 9F) and values past U+10FFFF (F4 stops at 8F).
  unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range; later bytes take 80..BF
  std::uint32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) need = 1, cp = c & 0x1F;
  else if (c == 0xE0) need = 2, lo = 0xA0, cp = c & 0x0F;
  else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) need = 2, cp = c & 0x0F;
  else if (c == 0xED) need = 2, hi = 0x9F, cp = c & 0x0F;
  else if (c == 0xF0) need = 3, lo = 0x90, cp = c & 0x07;
  else if (c >= 0xF1 && c <= 0xF3) need = 3, cp = c & 0x07;
  else if (c == 0xF4) need = 3, hi = 0x8F, cp = c & 0x07;
  else return {0xFFFD, 1, false};
  std::size_t j = i + 1;
  for (std::size_t k = 0; k < need; ++k, ++j) {
    const unsigned char lo_k = k == 0 ? lo : 0x80, hi_k = k == 0 ? hi : 0xBF;
    // A truncation and a bad byte both return j - i, which is the lead plus the continuations
    // accepted so far. For E0 A0 41 that is 2, so the 41 is decoded afresh on the next step.
    if (j >= s.size()) return {0xFFFD, j - i, false};
    const auto b = static_cast<unsigned char>(s[j]);
    if (b < lo_k || b > hi_k) return {0xFFFD, j - i, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

bool valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Step st = decode(s, i);
    if (!st.valid) return false;
    i += st.length;
  }
  return true;
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Step st = decode(bytes, i);
    // Each failing step becomes one U+FFFD however many bytes it took, and adding its length keeps
    // the walk in step with decode.
    if (st.valid) out.append(bytes.substr(i, st.length));
    else out += "\xEF\xBF\xBD";
    i += st.length;
  }
  return out;
}

void append(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace norbe::utf8
