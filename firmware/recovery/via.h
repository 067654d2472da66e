#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

typedef struct hid_device_ hid_device;

namespace velto::firmware {

// The factory firmware's VIA keymap as one flat image: 5 layers x 2 rows x
// 6 columns, two bytes per key (high byte first), layer by layer, row by row.
inline constexpr int kViaLayers = 5;
inline constexpr int kViaRows = 2;
inline constexpr int kViaColumns = 6;
inline constexpr std::size_t kKeymapLength = kViaLayers * kViaRows * kViaColumns * 2;

// Where the key (layer, row, column) starts in the keymap image.
constexpr std::size_t keymapOffset(int layer, int row, int column) {
  return static_cast<std::size_t>(24 * layer + 12 * row + 2 * column);
}

// The two keys the user presses with the rightmost Fn key to reach the
// bootloader by hand: row 0, column 1 of the two Fn layers.
inline constexpr std::array<int, 2> kFnLayers{1, 3};
inline constexpr int kFnRow = 0;
inline constexpr int kFnColumn = 1;

// High bytes of the keycodes those keys may hold (low byte always 0x00).
inline constexpr std::uint8_t kFactoryKeyHigh = 0x7E;     // first keyboard-level custom keycode
inline constexpr std::uint8_t kBootloaderKeyHigh = 0x7C;  // bootloader jump

inline constexpr std::size_t kViaReportLength = 32;
inline constexpr std::size_t kViaEchoCapacity = 8;

// One open VIA interface and the request waiting for its reply. Lives on the
// caller's stack for one configureVia; a reply counts only when its leading
// `echoLength` bytes repeat the request.
struct ViaLink {
  hid_device* device = nullptr;
  std::array<std::uint8_t, kViaEchoCapacity> expectedEcho{};
  std::array<std::uint8_t, kViaReportLength> reply{};
  std::uint32_t echoLength = 0;  // 0: no request is waiting
  bool replyArrived = false;
};

// Proves over VIA that the restarted keyboard runs the factory build with the
// approved five-layer keymap (the two Fn-layer keys may hold either the
// factory or the bootloader value), then sets both Fn-layer keys to the
// bootloader key (`bootKey`) or the factory value and verifies the whole
// keymap by a second read. Nothing is written unless every check passed.
// Runs on the calling thread; needs process().port.
void configureVia(bool bootKey);

// Sends one request (at most 32 bytes, zero-padded) and waits up to 1.6 s for
// the reply that repeats its first `echoLength` bytes (at most 8, at most the
// request's length); the reply is then in link.reply.
void viaQuery(ViaLink& link, std::span<const std::uint8_t> request, std::size_t echoLength);

// Takes one input report read from the interface (`length` < 0: a read
// error). Accepted only while a request waits, when it is exactly 32 bytes and
// repeats the expected echo; anything else, such as a late reply to an
// earlier request, is ignored.
void viaReply(ViaLink& link, const std::uint8_t* report, int length);

// The whole keymap image, key by key (60 get-keycode requests).
std::vector<std::uint8_t> readMap(ViaLink& link);

}  // namespace velto::firmware
