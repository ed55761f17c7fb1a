#pragma once
// The page's files, compiled into the executable brotli-compressed, with the
// script hashes of the page. Fixed at build time; look-ups need no lock.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace norbe::shell {

enum class HashTarget { Script, Style };

struct HashSource {
  HashTarget applies_to;
  std::string_view expression;  // "'sha256-<base64>'"
};

// One stored file: its key ("/index.html") and its compressed bytes.
struct StoredFile {
  std::string_view key;
  std::span<const std::uint8_t> bytes;
};

struct DocumentHashes {
  std::string_view key;
  std::span<const HashSource> hashes;
};

// The generated table. Slots without a file have an empty key (no request
// key is empty: every key starts with "/").
struct AssetTable {
  std::uint64_t hash_key;
  std::uint32_t d1, d2;
  std::span<const StoredFile> slots;
  std::span<const std::size_t> order;  // slot indexes in the table's order
  std::span<const HashSource> global_hashes;
  std::span<const DocumentHashes> document_hashes;
};

class PageAssets {
 public:
  explicit PageAssets(const AssetTable& table) : table_(&table) {}

  // Nothing to prepare: the table is complete at build time.
  void setup() const {}
  // The file's plain bytes, decompressed anew, or nothing when no entry has exactly this key.
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;
  // The stored (compressed) entry of a key, or nullptr.
  const StoredFile* find(std::string_view key) const;
  // Every (key, compressed bytes) pair, in the table's order.
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> iter() const;
  // The document's own hashes, then every global one.
  std::vector<HashSource> csp_hashes(std::string_view key) const;

 private:
  const AssetTable* table_;
};

// Decompresses one complete brotli stream; nothing for a damaged stream.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> data);

// The content type the shell serves a key with.
std::string_view content_type_for(std::string_view key);

}  // namespace norbe::shell
