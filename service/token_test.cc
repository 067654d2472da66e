/*
 * Checks the form of a token, that two in a row differ, and that the comparison takes in length as
 * well as content.
 */
#include "service/token.h"

#include <gtest/gtest.h>

namespace velto::service {
namespace {

TEST(Token, IsLongHexAndFreshEachTime) {
  auto a = randomToken();
  auto b = randomToken();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

TEST(Token, SameSecretComparesWholeStrings) {
  EXPECT_TRUE(sameSecret("abc", "abc"));
  EXPECT_FALSE(sameSecret("abc", "abd"));
  // A matching prefix is not enough.
  EXPECT_FALSE(sameSecret("abc", "ab"));
  EXPECT_FALSE(sameSecret("", "a"));
}

}  // namespace
}  // namespace velto::service
