/*
 * Recognises whole-flash images by SHA-256 and confirms after a restart that the keyboard runs the
 * expected firmware. An image matches a build when two digests agree with the build's table entry:
 * that of the common region and that of the program at its start. The classifiers that take no
 * table use the approved one. The check after a restart reads no image; it polls the bus on
 * process().port and asks the firmware for its revision until the answer or the deadline comes.
 */
#include "firmware/transport/image.h"

#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <stdexcept>
#include <string_view>

#include "firmware/transport/bootloader.h"
#include "firmware/transport/discovery.h"
#include "firmware/transport/failure.h"
#include "firmware/transport/known_builds.h"
#include "firmware/transport/known_digests.h"
#include "firmware/transport/process.h"

namespace velto::firmware {
namespace {

using namespace std::chrono_literals;

// Everything below 0x38000 is the same on every keyboard of one build; the
// last 0x8000 bytes may differ per keyboard and lie outside every digest.
constexpr std::size_t kFingerprintLength = 0x38000;

constexpr auto kRestartWait = 75s;
constexpr auto kRestartPoll = 350ms;

// The program digest is computed only once the fingerprint has matched.
bool holds(std::span<const std::uint8_t> image, std::string_view fingerprint, const KnownBuild& build) {
  // Both calls of first() need an image at least that long, so the classifiers compare the size
  // with kFlashSize before they get here.
  return fingerprint == build.fingerprint && digest(image.first(build.programLength)) == build.program;
}

// The first match in table order wins. 0 stands for no match, which is why the factory build,
// whose revision is 0, is tested with holds directly.
template <std::size_t N>
int firstMatch(std::span<const std::uint8_t> image, std::string_view fingerprint,
               const std::array<KnownBuild, N>& builds) {
  for (const KnownBuild& build : builds)
    if (holds(image, fingerprint, build)) return build.revision;
  return 0;
}

std::string fingerprintOf(std::span<const std::uint8_t> image) {
  return digest(image.first(kFingerprintLength));
}

}  // namespace

std::string digest(std::span<const std::uint8_t> bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> sum{};
  unsigned int length = 0;
  // A plain runtime_error, so a handler for VeltoUpdate does not mistake it for a refused
  // condition.
  if (EVP_Digest(bytes.data(), bytes.size(), sum.data(), &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 is not available");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0xBA becomes "ba".
    text += kHex[sum[i] >> 4];
    text += kHex[sum[i] & 0xF];
  }
  return text;
}

const KnownBuilds& approvedBuilds() {
  static constexpr KnownBuilds builds = {
      .upgradeable = {{{33, 0x97C8, known::fingerprint33, known::program33},
                       {34, 0x9E80, known::fingerprint34, known::program34}}},
      .office = {{{35, 0x9EA8, known::fingerprint35, known::program35},
                  {36, 0xA164, known::fingerprint36, known::program36}}},
      .factory = {0, 0x9F00, known::factoryFingerprint, known::factoryProgram},
  };
  return builds;
}

int currentOfficeRevision(std::span<const std::uint8_t> image, const KnownBuilds& builds) {
  if (image.size() != kFlashSize) return 0;
  return firstMatch(image, fingerprintOf(image), builds.office);
}

int originalRevision(std::span<const std::uint8_t> image, const KnownBuilds& builds) {
  if (image.size() != kFlashSize) return 0;
  // One fingerprint for both groups: the region is the same bytes.
  const std::string fingerprint = fingerprintOf(image);
  if (const int revision = firstMatch(image, fingerprint, builds.upgradeable)) return revision;
  // Revision 35 may be upgraded too; 36 is never a state before an upgrade.
  return firstMatch(image, fingerprint, builds.office) == 35 ? 35 : 0;
}

bool approvedSource(std::span<const std::uint8_t> image, const KnownBuilds& builds) {
  // The size test must stay on the left, since && then keeps fingerprintOf away from an image that
  // is too short.
  return image.size() == kFlashSize && holds(image, fingerprintOf(image), builds.factory);
}

int currentOfficeRevision(std::span<const std::uint8_t> image) {
  return currentOfficeRevision(image, approvedBuilds());
}

int originalRevision(std::span<const std::uint8_t> image) {
  return originalRevision(image, approvedBuilds());
}

bool approvedSource(std::span<const std::uint8_t> image) { return approvedSource(image, approvedBuilds()); }

std::string releaseName(int revision) {
  const std::string number = std::to_string(revision);
  if (revision == 35 || revision == 36) return "Velto v1.0（主控 1." + number + "）";
  return "旧版固件（内部修订 1." + number + "）";
}

void checkAppAfter(int expectedRevision) {
  platform::Clock& clock = *process().clock;
  const auto deadline = clock.uptime() + kRestartWait;
  while (clock.uptime() < deadline) {
    // This stands outside the try, so a second related device ends the wait at once. The reference
    // is dropped again before applicationFor opens the keyboard.
    if (findDevice(kApplicationProduct, process().port, true) != nullptr) {
      int revision = 0;
      try {
        revision = applicationFor(false, 0);
      } catch (const VeltoUpdate&) {
        // Still starting up: its raw-HID interface may not answer yet.
      }
      // Without the test for 0, an expectedRevision of 0 would count a keyboard that did not
      // answer as a success.
      if (revision != 0 && revision == expectedRevision) return;
      require(revision == 0, "重启后识别到其他固件版本。");
    }
    // The deadline is tested only at the top of the loop, so the last poll and this sleep may run
    // past the 75 s.
    clock.sleep(kRestartPoll);
  }
  require(false, "已验证闪存。等待键盘重启超时，请保留备份目录。");
}

}  // namespace velto::firmware
