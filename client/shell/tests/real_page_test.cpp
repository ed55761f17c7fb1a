// The table built from the real page folder: its four files, exact bytes,
// the references between them, and the script hash.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "client/shell/assets/page_assets.hpp"

// The asset table built from the real page folder, which this test compares byte for byte against
// the folder on disk.
extern const norbe::shell::AssetTable norbe_page_assets;

namespace fs = std::filesystem;
using namespace norbe::shell;

TEST(RealPage, TheFourFilesAreEmbeddedExactly) {
  PageAssets assets(norbe_page_assets);
  const fs::path dir = NORBE_PAGE_DIR;
  std::string js, css;
  std::size_t n = 0;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    ++n;
    // The key is the path relative to the folder with forward slashes and a leading slash, so
    // dir/assets/app.js becomes "/assets/app.js".
    const std::string key = "/" + fs::relative(e.path(), dir).generic_string();
    std::ifstream in(e.path(), std::ios::binary);
    std::vector<std::uint8_t> plain{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto got = assets.get(key);
    ASSERT_TRUE(got) << key;
    EXPECT_EQ(*got, plain) << key;
    // A source map key ends in ".map", so it never replaces the bundle key held in js.
    if (key.ends_with(".js")) js = key;
    if (key.ends_with(".css")) css = key;
  }
  // Four files on disk and four entries in the table, so the table holds nothing the folder lacks.
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(assets.iter().size(), 4u);
  ASSERT_FALSE(js.empty());
  ASSERT_FALSE(css.empty());
  EXPECT_TRUE(assets.get(js + ".map"));
  auto index = assets.get("/index.html");
  ASSERT_TRUE(index);
  const std::string doc(index->begin(), index->end());
  // rfind from position 0 can only match at 0, so this checks that the document starts with the
  // doctype.
  EXPECT_EQ(doc.rfind("<!doctype html>", 0), 0u);
  EXPECT_NE(doc.find("\"" + js + "\""), std::string::npos);
  EXPECT_NE(doc.find("\"" + css + "\""), std::string::npos);
  auto bundle = assets.get(js);
  // The expected hash is base64 of the bundle's SHA-256: 32 digest bytes become 44 characters plus
  // a terminating NUL, which fits in 64 bytes.
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(bundle->data(), bundle->size(), md, &len, EVP_sha256(), nullptr);
  unsigned char b64[64];
  const int bl = EVP_EncodeBlock(b64, md, 32);
  auto hashes = assets.csp_hashes("/index.html");
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0].expression, "'sha256-" + std::string(reinterpret_cast<char*>(b64), bl) + "'");
}
