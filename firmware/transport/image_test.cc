#include "firmware/transport/image.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velto::firmware {
namespace {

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
  const Case cases[] = {
      {0, "旧版固件（内部修订 1.0）"},       {33, "旧版固件（内部修订 1.33）"},
      {34, "旧版固件（内部修订 1.34）"},     {35, "Velto v1.0（主控 1.35）"},
      {36, "Velto v1.0（主控 1.36）"},       {37, "旧版固件（内部修订 1.37）"},
  };
  for (const Case& c : cases) EXPECT_EQ(releaseName(c.revision), c.name) << c.revision;
}

}  // namespace
}  // namespace velto::firmware
