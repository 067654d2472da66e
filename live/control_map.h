#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "live/runtime.h"
#include "platform/keyboard_identity.h"

namespace velto::live {

// The keymap every firmware build of this keyboard ships with on layer 0
// (revisions 33 to 36 and the factory build alike): what stands for the
// keyboard's controls until, or unless, the firmware answers VIA. `revision`
// is carried into the answer as given.
platform::KeyboardFirmwareInfo factoryKeymap(std::optional<int> revision);

// Which catalog control a Linux key code of one keyboard is, from its
// layer-0 keymap. Built off the key path; a lookup is one array read.
class ControlMap {
 public:
  static constexpr int none = -1;

  ControlMap() { byCode_.fill(none); }
  // `keymap` as the identity query read it: VIA's layer 0 where the
  // firmware answered VIA (its encoders too where they were read), the
  // factory keymap for everything it did not answer.
  ControlMap(const platform::KeyboardFirmwareInfo& keymap, const std::vector<ControlPlace>& places);

  // Index into `places` of the control that sends `code`; none for a code
  // no control sends.
  int controlOf(std::uint16_t code) const { return code < byCode_.size() ? byCode_[code] : none; }

  // Controls a press of which the runtime cannot tell: their keycode sends
  // nothing the host sees (a layer key), their place is not on the keymap,
  // or an earlier control already sends the same code. Catalog ids, in
  // catalog order.
  const std::vector<std::string>& withoutCode() const { return withoutCode_; }

 private:
  std::array<std::int16_t, 0x300> byCode_;
  std::vector<std::string> withoutCode_;
};

}  // namespace velto::live
