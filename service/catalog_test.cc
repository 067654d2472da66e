/*
 * Checks the catalog that the page uses, then the parser on small documents written in place. The
 * refused documents cover syntax, missing or empty lists, bad ids, repeats and length.
 */
#include "service/catalog.h"

#include <gtest/gtest.h>

#include "service/testing/page_catalog.h"

namespace velto::service {
namespace {

// The counts are exact, so adding a profile or a control to the page's catalog means changing them
// here. k17 is the first name past the numbered keys.
TEST(Catalog, ThePageCatalogNamesElevenProfilesAndSixteenControls) {
  const Catalog& catalog = pageCatalog();
  EXPECT_EQ(catalog.profiles.size(), 11u);
  EXPECT_EQ(catalog.controls.size(), 16u);
  EXPECT_TRUE(catalog.hasProfile("office"));
  EXPECT_TRUE(catalog.hasProfile("chatgpt"));
  EXPECT_TRUE(catalog.hasControl("k5"));
  EXPECT_TRUE(catalog.hasControl("knob_right"));
  EXPECT_FALSE(catalog.hasControl("k17"));
}

TEST(Catalog, RefusesCatalogsItCannotTrust) {
  std::string many = R"({"profiles":[)";
  // Counts from 0 to 64 inclusive, which makes 65 distinct valid ids, one more than maxCatalogIds.
  // Length is the only fault of this list.
  for (int i = 0; i <= 64; ++i) many += (i ? "," : "") + std::string(R"({"id":"p)") + std::to_string(i) + "\"}";
  many += R"(],"controls":[{"id":"k1"}]})";
  for (const std::string& text : std::vector<std::string>{
           "", "[]", R"({"profiles":[{"id":"office"}]})", R"({"profiles":[],"controls":[{"id":"k1"}]})",
           R"({"profiles":[{"id":"Office"}],"controls":[{"id":"k1"}]})",
           R"({"profiles":[{"id":"a/b"}],"controls":[{"id":"k1"}]})",
           R"({"profiles":[{"name":"x"}],"controls":[{"id":"k1"}]})",
           R"({"profiles":[{"id":"a"},{"id":"a"}],"controls":[{"id":"k1"}]})",
           R"({"profiles":[{"id":"a"}],"controls":[{"id":7}]})", many}) {
    // Declared anew for each text, so a reason left by the previous one cannot satisfy the check
    // below.
    std::string error;
    EXPECT_FALSE(parseCatalog(text, error)) << text;
    EXPECT_FALSE(error.empty());
  }
  std::string error;
  // Unknown members are ignored both beside the lists and inside an entry.
  auto lenient = parseCatalog(R"({"profiles":[{"id":"a","icon":"x.svg"}],"controls":[{"id":"k1"}],"v":1})", error);
  ASSERT_TRUE(lenient) << error;
  EXPECT_TRUE(lenient->hasProfile("a"));
}

}  // namespace
}  // namespace velto::service
