// Which control a key code is: the factory keymap until VIA answers, VIA's
// layer 0 once it has, and no code for what sends nothing.
#include "live/control_map.h"

#include <gtest/gtest.h>

#include "keys/linux_key_codes.h"
#include "live/testing/catalog_places.h"

namespace velto::live {
namespace {

using namespace keys::code;

std::string controlOf(const ControlMap& map, const std::vector<ControlPlace>& places, std::uint16_t code) {
  const int index = map.controlOf(code);
  return index == ControlMap::none ? "" : places.at(index).control;
}

TEST(ControlMap, FactoryKeymapPlacesEveryControlButTheLayerKey) {
  const auto places = testing::catalogPlaces();
  const ControlMap map(factoryKeymap(35), places);
  struct Case {
    std::uint16_t code;
    const char* control;
  } cases[] = {
      {key_esc, "knob_press"},      {key_q, "k1"},          {key_w, "k2"},           {key_e, "k3"},
      {key_r, "k4"},                {key_t, "lever_press"}, {key_leftctrl, "k5"},    {key_a, "k6"},
      {key_s, "k7"},                {key_d, "k8"},          {key_f, "k9"},           {key_volumedown, "knob_left"},
      {key_volumeup, "knob_right"}, {key_previoussong, "lever_left"}, {key_nextsong, "lever_right"},
      {key_k, ""},                  {key_leftshift, ""},    {0, ""},                 {0x2ff, ""},
      {0x300, ""},                  {0xFFFF, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(controlOf(map, places, c.code), c.control) << c.code;
  EXPECT_EQ(map.withoutCode(), std::vector<std::string>{"k10"});
}

TEST(ControlMap, ViaLayerReplacesTheFactoryOne) {
  const auto places = testing::catalogPlaces();
  auto info = factoryKeymap(36);
  info.via = true;
  info.layer0[1] = 0x001E;   // k1: "1" instead of Q
  info.layer0[11] = 0x003A;  // k10: F1 instead of the layer key
  info.layer0[2] = 0x0000;   // k2: no key
  info.encodersRead = false;  // the factory's turns stand in
  info.encoders = {};
  const ControlMap map(info, places);
  EXPECT_EQ(controlOf(map, places, key_1), "k1");
  EXPECT_EQ(controlOf(map, places, key_q), "");
  EXPECT_EQ(controlOf(map, places, key_f1), "k10");
  EXPECT_EQ(controlOf(map, places, key_volumeup), "knob_right");
  EXPECT_EQ(map.withoutCode(), std::vector<std::string>{"k2"});

  // Without VIA the layer it carries is not trusted.
  info.via = false;
  EXPECT_EQ(controlOf(ControlMap(info, places), places, key_q), "k1");
}

TEST(ControlMap, SharedCodesAndPlacesOffTheKeymapHaveNoCode) {
  auto places = testing::catalogPlaces();
  places.push_back({"off_matrix", ControlPlace::Kind::matrix, 2, 0, 0, false});
  places.push_back({"negative", ControlPlace::Kind::matrix, -1, 3, 0, false});
  places.push_back({"third_encoder", ControlPlace::Kind::encoder, 0, 0, 2, true});
  auto info = factoryKeymap(std::nullopt);
  info.via = true;
  info.layer0[3] = 0x0014;  // k3 sends Q, as k1 does: k1 keeps it
  const ControlMap map(info, places);
  EXPECT_EQ(controlOf(map, places, key_q), "k1");
  EXPECT_EQ(map.withoutCode(), (std::vector<std::string>{"k3", "k10", "off_matrix", "negative", "third_encoder"}));
}

}  // namespace
}  // namespace velto::live
