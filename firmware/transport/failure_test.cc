/*
 * Checks that require throws only on false and that note adds one newline.
 */
#include "firmware/transport/failure.h"

#include <gtest/gtest.h>

namespace velto::firmware {
namespace {

TEST(Failure, RequireRaisesTheMessageOnlyWhenTheConditionFails) {
  EXPECT_NO_THROW(require(true, "不会出现"));
  try {
    require(false, "无效读取范围。");
    // Reached only when require returns; another exception type would also fail the test.
    FAIL() << "require(false) returned";
  } catch (const VeltoUpdate& failure) {
    EXPECT_STREQ(failure.what(), "无效读取范围。");
  }
}

TEST(Failure, NoteWritesOneLine) {
  testing::internal::CaptureStdout();
  note("全片校验通过，等待键盘重启…");
  note("");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "全片校验通过，等待键盘重启…\n\n");
}

}  // namespace
}  // namespace velto::firmware
