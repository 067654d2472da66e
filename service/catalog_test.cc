#include "service/catalog.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "live/testing/catalog_places.h"
#include "service/testing/page_catalog.h"

namespace velto::service {
namespace {

TEST(Catalog, ThePageCatalogNamesElevenProfilesAndSixteenControls) {
  const Catalog& catalog = pageCatalog();
  EXPECT_EQ(catalog.profiles.size(), 11u);
  EXPECT_EQ(catalog.controls.size(), 16u);
  EXPECT_TRUE(catalog.hasProfile("office"));
  EXPECT_TRUE(catalog.hasProfile("chatgpt"));
  EXPECT_TRUE(catalog.hasControl("k5"));
  EXPECT_TRUE(catalog.hasControl("knob_right"));
  EXPECT_FALSE(catalog.hasControl("k17"));
  // The screen's mask counts the controls in the page's order.
  ASSERT_EQ(catalog.controlOrder.size(), 16u);
  EXPECT_EQ(catalog.controlOrder.front(), "k1");
  EXPECT_EQ(catalog.controlOrder.back(), "lever_press");
  EXPECT_EQ(catalog.aiScreenProfiles, (std::set<std::string, std::less<>>{"chatgpt"}));
}

// The runtime's own tests place the controls as the service hands them.
TEST(Catalog, PlacesTheControlsWhereTheRuntimeTestsExpectThem) {
  auto expected = live::testing::catalogPlaces();
  const auto& places = pageCatalog().places;
  ASSERT_EQ(places.size(), expected.size());
  for (std::size_t i = 0; i < places.size(); ++i) {
    EXPECT_EQ(places[i].control, expected[i].control) << i;
    EXPECT_EQ(places[i].kind, expected[i].kind) << i;
    EXPECT_EQ(places[i].row, expected[i].row) << i;
    EXPECT_EQ(places[i].column, expected[i].column) << i;
    EXPECT_EQ(places[i].encoder, expected[i].encoder) << i;
    EXPECT_EQ(places[i].clockwise, expected[i].clockwise) << i;
  }
}

TEST(Catalog, ReadsPlacesAndRefusesBadOnes) {
  auto with = [](const std::string& controls) { return R"({"profiles":[{"id":"a"}],"controls":[)" + controls + "]}"; };
  struct Case {
    std::string controls;
    const char* says;  // nullptr: accepted
  };
  const Case cases[] = {
      {R"({"id":"k1"})", nullptr},
      {R"({"id":"k1","matrix":[1,5]},{"id":"k2","encoder":[1,"ccw"]},{"id":"k3","encoder":[1,"cw"]})", nullptr},
      {R"({"id":"k1","matrix":[31,0]})", nullptr},
      {R"({"id":"k1","matrix":[32,0]})", "matrix"},
      {R"({"id":"k1","matrix":[-1,0]})", "matrix"},
      {R"({"id":"k1","matrix":[0]})", "matrix"},
      {R"({"id":"k1","matrix":[0,1,2]})", "matrix"},
      {R"({"id":"k1","matrix":[0,1.5]})", "matrix"},
      {R"({"id":"k1","matrix":"0,1"})", "matrix"},
      {R"({"id":"k1","matrix":[0,18446744073709551615]})", "matrix"},
      {R"({"id":"k1","encoder":[0,"left"]})", "encoder"},
      {R"({"id":"k1","encoder":["cw",0]})", "encoder"},
      {R"({"id":"k1","encoder":[0]})", "encoder"},
      {R"({"id":"k1","matrix":[0,0],"encoder":[0,"cw"]})", "同时"},
      {R"({"id":"k1","matrix":[0,3]},{"id":"k2","matrix":[0,3]})", "位置相同"},
      {R"({"id":"k1","encoder":[0,"cw"]},{"id":"k2","encoder":[0,"cw"]})", "位置相同"},
      {R"({"id":"k1","matrix":[[[0]],1]})", "嵌套"},
  };
  for (const auto& c : cases) {
    std::string error;
    auto catalog = parseCatalog(with(c.controls), error);
    if (!c.says) {
      EXPECT_TRUE(catalog) << c.controls << ": " << error;
      continue;
    }
    EXPECT_FALSE(catalog) << c.controls;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.controls << ": " << error;
  }
  std::string error;
  auto placed = parseCatalog(with(R"({"id":"k1","matrix":[1,5]},{"id":"k2"},{"id":"k3","encoder":[1,"ccw"]})"), error);
  ASSERT_TRUE(placed) << error;
  ASSERT_EQ(placed->places.size(), 2u);
  EXPECT_EQ(placed->places[0].row, 1);
  EXPECT_EQ(placed->places[0].column, 5);
  EXPECT_EQ(placed->places[1].control, "k3");
  EXPECT_FALSE(placed->places[1].clockwise);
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
