/*
 * Inverts a layer-0 keymap, so that a Linux key code leads back to the place that sends it. Each
 * place is resolved to a keycode by matrix cell or encoder turn, and that keycode to a Linux code.
 * Places are taken in list order, and the first to claim a code keeps it.
 */
#include "live/control_map.h"

#include "keys/qmk_keycodes.h"

namespace velto::live {
namespace {

constexpr int rows = 2, columns = 6, encoders = 2;

}  // namespace

platform::KeyboardFirmwareInfo factoryKeymap(std::optional<int> revision) {
  platform::KeyboardFirmwareInfo info;
  info.revision = revision;
  info.layer0 = {0x0029, 0x0014, 0x001A, 0x0008, 0x0015, 0x0017,   // Esc Q W E R T
                 0x00E0, 0x0004, 0x0016, 0x0007, 0x0009, 0x5221};  // LCtrl A S D F, a layer key
  info.encoders = {{{0x00AA, 0x00A9}, {0x00AC, 0x00AB}}};          // volume, previous/next track
  info.encodersRead = true;
  return info;
}

ControlMap::ControlMap(const platform::KeyboardFirmwareInfo& keymap, const std::vector<ControlPlace>& places)
    : ControlMap() {
  const platform::KeyboardFirmwareInfo factory = factoryKeymap(keymap.revision);
  const auto& layer = keymap.via ? keymap.layer0 : factory.layer0;
  const auto& turns = keymap.via && keymap.encodersRead ? keymap.encoders : factory.encoders;

  // The bound keeps each stored index within int16_t, clear of the -1 that marks a free code.
  for (std::size_t index = 0; index < places.size() && index < 0x7FFF; ++index) {
    const ControlPlace& place = places[index];
    std::optional<std::uint16_t> keycode;
    if (place.kind == ControlPlace::Kind::matrix) {
      // Cells run row by row: row 1, column 5 is 1 * 6 + 5 = 11, the last of twelve.
      if (place.row >= 0 && place.row < rows && place.column >= 0 && place.column < columns)
        keycode = layer[place.row * columns + place.column];
    } else if (place.encoder >= 0 && place.encoder < encoders) {
      keycode = turns[place.encoder][place.clockwise ? 1 : 0];
    }
    auto code = keycode ? keys::linuxCodeOfQmk(*keycode) : std::nullopt;
    if (!code || *code >= byCode_.size() || byCode_[*code] != none) {
      withoutCode_.push_back(place.control);
      continue;
    }
    byCode_[*code] = static_cast<std::int16_t>(index);
  }
}

}  // namespace velto::live
