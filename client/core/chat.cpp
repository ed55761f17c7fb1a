#include "client/core/chat.hpp"

#include "client/core/events.hpp"

namespace norbe::client {

std::string utf8_lossy(std::span<const std::uint8_t> b) {
  static const char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(b.size());
  size_t i = 0;
  const size_t n = b.size();
  while (i < n) {
    const std::uint8_t c = b[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) need = 2, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) need = 2;
    else if (c == 0xED) need = 2, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF) need = 2;
    else if (c == 0xF0) need = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) need = 3, hi = 0x8F;
    if (need == 0) {  // not a lead byte
      out += kReplacement;
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool ok = true;
    for (size_t k = 0; k < need; ++k, ++j) {
      const std::uint8_t lo_k = k == 0 ? lo : 0x80, hi_k = k == 0 ? hi : 0xBF;
      if (j >= n || b[j] < lo_k || b[j] > hi_k) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(reinterpret_cast<const char*>(b.data() + i), need + 1);
    } else {
      out += kReplacement;  // one for the whole valid prefix of the sequence
    }
    i = j;
  }
  return out;
}

std::function<void(transport::DataChannelMessage)> chat_handler(std::shared_ptr<AppHandle> app) {
  return [app = std::move(app)](transport::DataChannelMessage message) {
    emit_log(*app, "chat \xE2\x86\x90 host: " + utf8_lossy(message.data));
  };
}

}  // namespace norbe::client
