/*
 * Checks the depth scan, the parser behind it, the writing of answers, quoting and the reading of
 * small files. Most cases sit right at a limit or one step past it.
 */
#include "service/json_document.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "service/testing/temp_dir.h"

namespace velto::service {
namespace {

namespace fs = std::filesystem;

TEST(JsonDocument, NestingIsCountedOutsideStringsOnly) {
  const std::pair<const char*, std::size_t> cases[] = {
      {"1", 0},       {"[]", 1},           {"[[],[[]]]", 3},          {R"({"a":{"b":[1]}})", 3},
      {R"("[[[[")", 0}, {R"(["\"[[", []])", 2}, {R"(["\\", [[]]])", 3}, {"]]]][", 1},
  };
  for (auto [text, depth] : cases) EXPECT_EQ(nestingOf(text, 100), depth) << text;
  // The scan gives up at limit + 1, so the answer is 7 and not a million.
  EXPECT_EQ(nestingOf(std::string(1000000, '['), 6), 7u);
}

TEST(JsonDocument, DeepDocumentsAreRefusedBeforeParsing) {
  std::string error;
  // 7 is the first depth past the limit of 6. The brackets balance, so depth is the only ground
  // for refusal.
  for (std::size_t levels : {7, 1500, 50000, 1000000}) {
    auto deep = std::string(levels, '[') + std::string(levels, ']');
    EXPECT_FALSE(parseDocument(deep, 6, error)) << levels;
    EXPECT_NE(error.find("嵌套超过 6 层"), std::string::npos);
  }
  EXPECT_TRUE(parseDocument("[[[[[[1]]]]]]", 6, error));
  EXPECT_FALSE(parseDocument("{", 6, error));
  EXPECT_NE(error.find("JSON"), std::string::npos);
}

TEST(JsonDocument, AnswersAreWrittenEvenForStringsThatAreNotUtf8) {
  // The byte 0xFF occurs nowhere in UTF-8, so it is written as the replacement character.
  EXPECT_EQ(toJsonText(nlohmann::json{{"a", "\xff"}}), R"({"a":"�"})");
}

TEST(JsonDocument, QuotedValuesAreCutAtACharacterBoundary) {
  EXPECT_EQ(quote("k5"), "“k5”");
  // The first three-byte character fills bytes 39 to 41. A cut at 40 would split it, so the cut
  // moves back to 39.
  auto cut = quote(std::string(39, 'a') + "好好");
  EXPECT_EQ(cut, "“" + std::string(39, 'a') + "…”");
  EXPECT_EQ(quote(std::string(41, 'a')), "“" + std::string(40, 'a') + "…”");
}

TEST(JsonDocument, SmallFilesOnly) {
  TempDir dir;
  auto file = dir.path() / "f";
  std::ofstream(file) << "12345";
  std::string error;
  // A file of exactly the allowed size is read in full, and one byte less of allowance refuses it.
  EXPECT_EQ(readSmallFile(file, 5, error), "12345");
  EXPECT_FALSE(readSmallFile(file, 4, error));
  EXPECT_NE(error.find("超过 4 字节"), std::string::npos);
  EXPECT_FALSE(readSmallFile(dir.path() / "missing", 5, error));
  EXPECT_FALSE(readSmallFile(dir.path(), 5, error));
  // Nothing ever opens this FIFO for writing, so a blocking open would hang the test instead of
  // failing it.
  ASSERT_EQ(mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(readSmallFile(dir.path() / "fifo", 5, error));
  EXPECT_NE(error.find("不是普通文件"), std::string::npos);
}

}  // namespace
}  // namespace velto::service
