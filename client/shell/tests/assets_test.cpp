// The generated page-file table: keys, exact matching, decompression, hashes.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "client/shell/assets/page_assets.hpp"

extern const norbe::shell::AssetTable norbe_test_page_assets;

namespace fs = std::filesystem;
using namespace norbe::shell;

namespace {

std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Keys are "/" plus the path relative to the page directory with forward slashes, e.g.
// "/assets/test.js", the form the table's keys are checked against.
std::map<std::string, std::vector<std::uint8_t>> page_files() {
  std::map<std::string, std::vector<std::uint8_t>> out;
  const fs::path dir = NORBE_TEST_PAGE_DIR;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out["/" + fs::relative(e.path(), dir).generic_string()] = read_file(e.path());
  return out;
}

std::string sha256_b64(const std::vector<std::uint8_t>& d) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(d.data(), d.size(), md, &n, EVP_sha256(), nullptr);
  unsigned char b64[64];
  // The 32 digest bytes encode to 44 base64 characters with one '=' pad, which fits the 64-byte
  // buffer.
  int len = EVP_EncodeBlock(b64, md, 32);
  return std::string(reinterpret_cast<char*>(b64), len);
}

}  // namespace

TEST(PageAssets, EveryFileIsStoredUnderItsKeyAndDecompressesExactly) {
  PageAssets assets(norbe_test_page_assets);
  auto files = page_files();
  // The page directory holds exactly four files.
  ASSERT_EQ(files.size(), 4u);
  for (const auto& [key, plain] : files) {
    SCOPED_TRACE(key);
    auto got = assets.get(key);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), plain.size());
    EXPECT_EQ(*got, plain);
    // Decompressed anew on every call.
    EXPECT_EQ(*assets.get(key), plain);
  }
  auto index = assets.get("/index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(std::string(index->begin(), index->begin() + 15), "<!doctype html>");
}

TEST(PageAssets, KeysMatchWholeAndByteForByte) {
  PageAssets assets(norbe_test_page_assets);
  // Lookups are exact, so none of these finds a file: a missing leading slash, a case change, a
  // trailing or doubled slash, a leading space or a query string.
  for (const char* key :
       {"index.html", "/INDEX.html", "/Index.html", "/index.html/", "/index.htm", "//index.html", " /index.html",
        "/assets/TEST.js", "assets/test.js", "/", "", "/missing.txt", "/assets/test.js?x=1"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(assets.get(key).has_value());
    EXPECT_EQ(assets.find(key), nullptr);
  }
}

TEST(PageAssets, ListingGivesTheCompressedStreamsInOrder) {
  PageAssets assets(norbe_test_page_assets);
  auto files = page_files();
  auto list = assets.iter();
  ASSERT_EQ(list.size(), files.size());
  std::set<std::string> seen;
  for (const auto& [key, packed] : list) {
    seen.insert(std::string(key));
    auto plain = brotli_decompress(packed);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, files.at(std::string(key)));
    // Only files over 64 bytes must shrink; smaller ones may grow under compression.
    if (files.at(std::string(key)).size() > 64) {
      EXPECT_LT(packed.size(), files.at(std::string(key)).size());
    }
  }
  // The list and the files have equal counts, so seen having as many keys as files means no key
  // repeats.
  EXPECT_EQ(seen.size(), files.size());
}

TEST(PageAssets, ScriptHashIsTheBundleDigest) {
  PageAssets assets(norbe_test_page_assets);
  auto files = page_files();
  const std::string expected = "'sha256-" + sha256_b64(files.at("/assets/test.js")) + "'";
  // The same single script hash is given for every document path, known or not.
  for (const char* doc : {"/index.html", "/assets/test.css", "/nothing"}) {
    auto hashes = assets.csp_hashes(doc);
    ASSERT_EQ(hashes.size(), 1u);
    EXPECT_EQ(hashes[0].applies_to, HashTarget::Script);
    EXPECT_EQ(hashes[0].expression, expected);
    // "'sha256-" (8) + 44 base64 characters + "'" (1) = 53.
    EXPECT_EQ(hashes[0].expression.size(), 53u);
  }
}

TEST(PageAssets, DamagedStreamsAreRefused) {
  PageAssets assets(norbe_test_page_assets);
  auto list = assets.iter();
  std::vector<std::uint8_t> bytes(list[0].second.begin(), list[0].second.end());
  // Both a stream one byte short and one with an extra trailing byte must fail; only a complete
  // stream with nothing after it decompresses.
  std::vector<std::uint8_t> cut(bytes.begin(), bytes.end() - 1);
  EXPECT_FALSE(brotli_decompress(cut));
  bytes.push_back(0);
  EXPECT_FALSE(brotli_decompress(bytes));
}

TEST(PageAssets, ContentTypes) {
  EXPECT_EQ(content_type_for("/index.html"), "text/html");
  EXPECT_EQ(content_type_for("/assets/index-Bs1_83fY.js"), "text/javascript");
  EXPECT_EQ(content_type_for("/assets/index-BcBdnVFx.css"), "text/css");
  // A source map goes by its last extension; a name without an extension falls back to
  // octet-stream.
  EXPECT_EQ(content_type_for("/assets/index-Bs1_83fY.js.map"), "application/json");
  EXPECT_EQ(content_type_for("/blob"), "application/octet-stream");
}
