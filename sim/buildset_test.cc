/*
 * Checks the synthetic build set by redoing in memory what an upgrade and a factory recovery
 * write, then comparing images byte for byte. The tests share no state: each one calls the
 * generators anew and relies on equal arguments giving equal bytes. `slice` cuts out the region in
 * question, so a shifted layout boundary shows up as a difference.
 */
#include "sim/buildset.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace velto::sim {
namespace {

Bytes slice(const Bytes& bytes, std::size_t from, std::size_t to) { return Bytes(bytes.begin() + from, bytes.begin() + to); }

TEST(BuildSet, ImagesHaveTheirProgramsAndSharedBytes) {
  Bytes rev36 = revisionImage(36);
  for (int revision : {33, 34, 35, 36}) {
    SCOPED_TRACE(revision);
    Bytes image = revisionImage(revision);
    // Stops the test on a wrong size, since the iterator ranges below would run past a shorter
    // vector.
    ASSERT_EQ(image.size(), kFlashSize);
    std::size_t length = *programLength(revision);
    // For revision 36 this is 0xA164..0xA1FF, 156 bytes that the upgrade keeps as it finds them.
    EXPECT_TRUE(std::all_of(image.begin() + length, image.begin() + kProgramRegionEnd,
                            [](std::uint8_t b) { return b == kErased; }));
    EXPECT_EQ(slice(image, kProgramRegionEnd, kFlashSize), slice(rev36, kProgramRegionEnd, kFlashSize));
    EXPECT_EQ(firmwareIn(image)->revision, revision);
  }
  EXPECT_EQ(package(), slice(rev36, 0, kPackageLength));
  EXPECT_EQ(package().size(), 41316u);
  EXPECT_FALSE(programLength(37));
  // An unknown revision gives an empty image instead of throwing; Bus::create turns that into its
  // own error.
  EXPECT_TRUE(revisionImage(32).empty());
}

// What the upgrade writes: the package over the read image, pages 0..0xA200.
TEST(BuildSet, UpgradeFromEveryRevisionYieldsTheRevision36Image) {
  for (int revision : {33, 34, 35}) {
    SCOPED_TRACE(revision);
    Bytes flash = revisionImage(revision, 7);
    Bytes target = flash;
    Bytes pkg = package();
    std::copy(pkg.begin(), pkg.end(), target.begin());
    // The 156 bytes behind the package come from the image that was read. They equal revision 36
    // only because they are erased in the older revisions too.
    std::copy(target.begin(), target.begin() + kProgramRegionEnd, flash.begin());
    EXPECT_EQ(flash, revisionImage(36, 7));
  }
}

// What factory recovery writes: the factory program below the boundary,
// keeping the keyboard's own bytes above it.
TEST(BuildSet, FactoryRecoveryKeepsThePreservedRegionAndYieldsTheFactoryImage) {
  const std::pair<int, std::size_t> cases[] = {{35, 0x9F00}, {36, 0xA200}};
  for (auto [revision, boundary] : cases) {
    SCOPED_TRACE(revision);
    Bytes flash = revisionImage(revision, 3);
    Bytes factory = factoryImage(3);
    // Has to hold before anything is copied. From revision 35 the range takes in 0x9F00..0xA1FF,
    // which is erased in the factory image.
    EXPECT_EQ(slice(flash, boundary, kFlashSize), slice(factory, boundary, kFlashSize));
    std::copy(factory.begin(), factory.begin() + boundary, flash.begin());
    EXPECT_EQ(flash, factory);
  }
  // If the serial did not reach these bytes, the comparisons above would hold for any keyboard's
  // image.
  EXPECT_NE(slice(factoryImage(3), 0xA200, kFlashSize), slice(factoryImage(4), 0xA200, kFlashSize));
  EXPECT_TRUE(firmwareIn(factoryImage())->factory);
}

TEST(BuildSet, SerialChangesOnlyTheBytesAboveTheFingerprint) {
  Bytes one = revisionImage(35, 1), two = revisionImage(35, 2);
  EXPECT_EQ(slice(one, 0, kFingerprintEnd), slice(two, 0, kFingerprintEnd));
  EXPECT_NE(slice(one, kFingerprintEnd, kFlashSize), slice(two, kFingerprintEnd, kFlashSize));
  EXPECT_EQ(revisionImage(35, 1), one);  // deterministic
}

TEST(BuildSet, FactoryKeymapHoldsTheFactoryValueOnBothFnKeys) {
  Bytes map = factoryKeymap();
  ASSERT_EQ(map.size(), kKeymapLength);
  // With two bytes per key, 12 per row and 24 per layer, 26 is layer 1, row 0, column 1 and 74 is
  // the same key on layer 3. The high byte comes first.
  for (std::size_t at : {26u, 74u}) {
    EXPECT_EQ(map[at], 0x7E);
    EXPECT_EQ(map[at + 1], 0x00);
  }
}

TEST(BuildSet, UnknownFlashRunsNothing) {
  Bytes flash = revisionImage(36);
  // A single flipped bit inside the program is enough to make it unknown.
  flash[0x100] ^= 0x01;
  EXPECT_FALSE(firmwareIn(flash));
  EXPECT_FALSE(firmwareIn(Bytes(kFlashSize, kErased)));
  Bytes shorter = revisionImage(36);
  // The length counts as well: one byte short is refused although the program bytes are intact.
  shorter.pop_back();
  EXPECT_FALSE(firmwareIn(shorter));
  // Bytes past the program do not matter to what runs.
  Bytes tail = revisionImage(33);
  tail[0xA000] = 0x00;
  EXPECT_EQ(firmwareIn(tail)->revision, 33);
}

}  // namespace
}  // namespace velto::sim
