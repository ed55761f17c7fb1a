/*
 * Serves the page's compiled-in files. find hashes a key with the table's seed and checks the
 * single slot asset_slot allows, accepting it only when the stored key matches exactly. get
 * decompresses that entry's brotli bytes into a new buffer on every call. iter lists entries in
 * the table's order without decompressing, and csp_hashes joins per-document hashes with the
 * global ones. content_type_for picks a type from the key's file-name suffix.
 */
#include "client/shell/assets/page_assets.hpp"

#include <brotli/decode.h>

#include "client/shell/assets/asset_hash.hpp"

namespace norbe::shell {

const StoredFile* PageAssets::find(std::string_view key) const {
  // An empty slot list would make asset_slot divide by zero. Unused slots hold an empty key, so an
  // empty request key would falsely match one.
  if (table_->slots.empty() || key.empty()) return nullptr;
  const auto slot = asset_slot(asset_key_hash(table_->hash_key, key), table_->d1, table_->d2, table_->slots.size());
  const StoredFile& f = table_->slots[slot];
  // Another key landing in the same slot gets nullptr, not the stored file.
  return f.key == key ? &f : nullptr;
}

std::optional<std::vector<std::uint8_t>> PageAssets::get(std::string_view key) const {
  const StoredFile* f = find(key);
  if (!f) return std::nullopt;
  return brotli_decompress(f->bytes);
}

std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> PageAssets::iter() const {
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> out;
  for (std::size_t i : table_->order) out.emplace_back(table_->slots[i].key, table_->slots[i].bytes);
  return out;
}

std::vector<HashSource> PageAssets::csp_hashes(std::string_view key) const {
  std::vector<HashSource> out;
  for (const auto& d : table_->document_hashes)
    if (d.key == key) out.insert(out.end(), d.hashes.begin(), d.hashes.end());
  out.insert(out.end(), table_->global_hashes.begin(), table_->global_hashes.end());
  return out;
}

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> data) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::size_t avail_in = data.size();
  const std::uint8_t* next_in = data.data();
  // Output is produced 64 KiB at a time and appended after each decoder call.
  std::uint8_t buf[64 * 1024];
  BrotliDecoderResult r;
  do {
    std::size_t avail_out = sizeof buf;
    std::uint8_t* next_out = buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.insert(out.end(), buf, next_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  // A stream that ends early or carries bytes past its end is damaged.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

std::string_view content_type_for(std::string_view key) {
  // The suffix test is case-sensitive, so ".HTML" falls through to application/octet-stream.
  auto ends = [&](std::string_view s) { return key.size() >= s.size() && key.substr(key.size() - s.size()) == s; };
  if (ends(".html") || ends(".htm")) return "text/html";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".map") || ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".ico")) return "image/x-icon";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".txt")) return "text/plain";
  return "application/octet-stream";
}

}  // namespace norbe::shell
