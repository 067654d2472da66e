/*
 * Checks the digest text, the release names, the image classifiers and the wait after a restart.
 * The classifier tests build whole-flash images from the simulated build set, change single bytes
 * or the length, and compare all three answers at once; one test brings its own tables to show the
 * order in which builds are tried. The restart tests put keyboards on a simulated bus, set
 * process().port by hand and measure simulated time.
 */
#include "firmware/transport/image.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "firmware/testing/sim_fixture.h"
#include "firmware/transport/known_builds.h"
#include "firmware/transport/process.h"
#include "sim/buildset.h"

namespace velto::firmware {
namespace {

using testing::failureOf;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Digest, IsLowercaseHexSha256) {
  struct Case {
    std::vector<std::uint8_t> input;
    const char* expected;
  };
  const Case cases[] = {
      {{}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {bytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::vector<std::uint8_t>(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) EXPECT_EQ(digest(c.input), c.expected);
}

TEST(ReleaseName, NamesVeltoRevisionsAndEverythingElseAsOlder) {
  struct Case {
    int revision;
    const char* name;
  };
  // 34 and 37 are the neighbours just outside the two Velto revisions, and both must get the older
  // name.
  const Case cases[] = {
      {0, "旧版固件（内部修订 1.0）"},       {33, "旧版固件（内部修订 1.33）"},
      {34, "旧版固件（内部修订 1.34）"},     {35, "Velto v1.0（主控 1.35）"},
      {36, "Velto v1.0（主控 1.36）"},       {37, "旧版固件（内部修订 1.37）"},
  };
  for (const Case& c : cases) EXPECT_EQ(releaseName(c.revision), c.name) << c.revision;
}

// The three classifier answers for one image, compared as a whole, so a test also notices an image
// that is claimed by one classifier too many.
struct Classes {
  int original;
  int office;
  bool factory;
  bool operator==(const Classes&) const = default;
};

Classes classify(std::span<const std::uint8_t> image) {
  return {originalRevision(image), currentOfficeRevision(image), approvedSource(image)};
}

struct NamedImage {
  const char* name;
  // A plain function pointer, so the lambdas in the table can't capture anything.
  std::vector<std::uint8_t> (*make)(std::uint64_t serial);
  Classes expected;
};

// Revision 35 is the one image with two answers: it is a Velto v1.0 build and may still be
// upgraded. 36 is no state before an upgrade, so its first answer is 0.
const NamedImage kBuildSet[] = {
    {"rev33", [](std::uint64_t s) { return sim::revisionImage(33, s); }, {33, 0, false}},
    {"rev34", [](std::uint64_t s) { return sim::revisionImage(34, s); }, {34, 0, false}},
    {"rev35", [](std::uint64_t s) { return sim::revisionImage(35, s); }, {35, 35, false}},
    {"rev36", [](std::uint64_t s) { return sim::revisionImage(36, s); }, {0, 36, false}},
    {"factory", [](std::uint64_t s) { return sim::factoryImage(s); }, {0, 0, true}},
};

TEST(Classifiers, NameEveryImageOfTheBuildSet) {
  for (const NamedImage& image : kBuildSet)
    EXPECT_EQ(classify(image.make(sim::kDefaultSerial)), image.expected) << image.name;
}

TEST(Classifiers, IgnoreTheBytesOfTheOneKeyboard) {
  for (const NamedImage& image : kBuildSet) {
    // The first byte behind the fingerprint region, one in the middle, and the last byte of the
    // flash.
    for (std::size_t offset : {std::size_t{0x38000}, std::size_t{0x3C123}, std::size_t{0x3FFFF}}) {
      std::vector<std::uint8_t> bytes = image.make(sim::kDefaultSerial);
      // XOR with a nonzero value changes the byte whatever it held before.
      bytes[offset] ^= 0x5A;
      EXPECT_EQ(classify(bytes), image.expected) << image.name << " changed at " << offset;
    }
    EXPECT_EQ(classify(image.make(77)), image.expected) << image.name << " of another keyboard";
  }
}

TEST(Classifiers, NameNothingWhenTheFingerprintRegionDiffers) {
  for (const NamedImage& image : kBuildSet) {
    // The first and last byte of the region, and 0xA200, which lies behind the longest program
    // (0xA164 bytes), so the fingerprint alone can notice that change.
    for (std::size_t offset : {std::size_t{0}, std::size_t{0xA200}, std::size_t{0x37FFF}}) {
      std::vector<std::uint8_t> bytes = image.make(sim::kDefaultSerial);
      bytes[offset] ^= 0x01;
      EXPECT_EQ(classify(bytes), (Classes{0, 0, false})) << image.name << " changed at " << offset;
    }
  }
}

TEST(Classifiers, NameNothingButAWholeFlash) {
  for (const NamedImage& image : kBuildSet) {
    std::vector<std::uint8_t> shorter = image.make(sim::kDefaultSerial);
    shorter.pop_back();
    std::vector<std::uint8_t> longer = image.make(sim::kDefaultSerial);
    longer.push_back(0xFF);
    EXPECT_EQ(classify(shorter), (Classes{0, 0, false})) << image.name << " short by one";
    EXPECT_EQ(classify(longer), (Classes{0, 0, false})) << image.name << " long by one";
  }
  // An empty image must be turned down by its size, before a digest of its first bytes is taken.
  EXPECT_EQ(classify({}), (Classes{0, 0, false}));
}

// Tables where the fingerprint of one image stands for several builds, so the
// order the classifiers try them in shows.
TEST(Classifiers, FallThroughInOrderWhenOnlyTheFingerprintMatches) {
  const std::vector<std::uint8_t> image = sim::revisionImage(35, 9);
  const std::string fingerprint = digest(std::span(image).first(0x38000));
  const std::string none(64, '0');
  auto program = [&](std::size_t length) { return digest(std::span(image).first(length)); };
  // A deque leaves its elements in place on push_back. A growing vector would move the strings and
  // break the texts already handed to earlier builds.
  std::deque<std::string> texts;  // the tables' digest texts point in here
  // Each build gets the same matching fingerprint, so programMatches alone decides whether it is
  // recognised.
  auto build = [&](int revision, std::size_t length, bool programMatches) {
    texts.push_back(programMatches ? program(length) : none);
    return KnownBuild{revision, length, fingerprint, texts.back()};
  };
  struct Case {
    const char* what;
    bool matches33, matches34, matches35, matches36;
    Classes expected;
  };
  // In the second case 33 fails on its program and 34 matches, so the original revision is 34,
  // while the office table still gives 35. With 36 alone the office table gives 36, which
  // originalRevision turns into 0.
  const Case cases[] = {
      {"33 first", true, true, true, true, {33, 35, false}},
      {"34 after a program mismatch of 33", false, true, true, false, {34, 35, false}},
      {"35 after 33 and 34", false, false, true, true, {35, 35, false}},
      {"36 only", false, false, false, true, {0, 36, false}},
      {"no program matches", false, false, false, false, {0, 0, false}},
  };
  for (const Case& c : cases) {
    const KnownBuilds builds = {
        .upgradeable = {{build(33, 0x97C8, c.matches33), build(34, 0x9E80, c.matches34)}},
        .office = {{build(35, 0x9EA8, c.matches35), build(36, 0xA164, c.matches36)}},
        .factory = build(0, 0x9F00, false),
    };
    const Classes got = {originalRevision(image, builds), currentOfficeRevision(image, builds),
                         approvedSource(image, builds)};
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

using namespace std::chrono_literals;
using CheckAppAfterTest = testing::SimBusTest;

// Leaves the bus at its default; together with port 3 the tests expect the keyboard at "1.3".
sim::KeyboardOptions keyboardAt(int revision) {
  sim::KeyboardOptions options;
  options.revision = revision;
  options.ports = {3};
  return options;
}

TEST_F(CheckAppAfterTest, SucceedsAtTheFirstPollThatSeesTheRevision) {
  start({keyboardAt(36)});
  process().port = "1.3";
  mark();
  checkAppAfter(36);
  EXPECT_EQ(sinceMark(), 0s);
  // A single query shows that the first answer was accepted without another poll.
  EXPECT_EQ(bus().status().counters.count("identityQuery"), 1u);
}

TEST_F(CheckAppAfterTest, KeepsPollingUntilTheKeyboardIsBack) {
  sim::KeyboardOptions options = keyboardAt(36);
  options.plugged = false;
  options.delays.replug = 10s;
  start({options});
  process().port = "1.3";
  bus().plug();
  mark();
  checkAppAfter(36);
  EXPECT_GE(sinceMark(), 10s);
  // Polls that find nothing come every 0.35 s, at 9.8 s and then at 10.15 s, so a keyboard back at
  // 10 s is seen within one more poll.
  EXPECT_LE(sinceMark(), 10.35s);
}

TEST_F(CheckAppAfterTest, KeepsPollingWhileTheFirmwareDoesNotAnswer) {
  sim::KeyboardOptions options = keyboardAt(36);
  options.application.identityReply = sim::IdentityReply::none;
  start({options});
  process().port = "1.3";
  mark();
  EXPECT_EQ(failureOf([] { checkAppAfter(36); }), "已验证闪存。等待键盘重启超时，请保留备份目录。");
  // Each poll waits 1.5 s for the reply and 0.35 s before the next.
  EXPECT_GE(sinceMark(), 75s);
  EXPECT_LE(sinceMark(), 75s + 1.85s);
  // 75 s divided by 1.85 s is about 40.5, so at least 40 polls fit before the deadline.
  EXPECT_GE(bus().status().counters.count("identityQuery"), 40u);
}

TEST_F(CheckAppAfterTest, FailsAtOnceOnAnotherRevision) {
  start({keyboardAt(35)});
  process().port = "1.3";
  mark();
  EXPECT_EQ(failureOf([] { checkAppAfter(36); }), "重启后识别到其他固件版本。");
  // Another revision is a final answer, so it must fail on the first poll without a sleep.
  EXPECT_EQ(sinceMark(), 0s);
}

TEST_F(CheckAppAfterTest, TimesOutAt75Seconds) {
  sim::KeyboardOptions options = keyboardAt(36);
  options.plugged = false;
  start({options});
  process().port = "1.3";
  mark();
  EXPECT_EQ(failureOf([] { checkAppAfter(36); }), "已验证闪存。等待键盘重启超时，请保留备份目录。");
  EXPECT_GE(sinceMark(), 75s);
  // The loop ends at the first multiple of 0.35 s past the deadline, which is 215 polls or 75.25
  // s.
  EXPECT_LE(sinceMark(), 75.35s);
}

TEST_F(CheckAppAfterTest, StopsOnASecondRelatedDevice) {
  sim::KeyboardOptions second = keyboardAt(36);
  second.ports = {4};
  start({keyboardAt(36), second});
  process().port = "1.3";
  // The message is the one from findDevice, which shows that checkAppAfter lets this failure
  // through and doesn't retry it as it does a silent keyboard.
  EXPECT_EQ(failureOf([] { checkAppAfter(36); }), "发现多把相关键盘或多个升级设备，已停止。");
}

}  // namespace
}  // namespace velto::firmware
