/*
 * Tests the limits of the JSON helpers from both sides: the largest input accepted and the
 * smallest refused. The scan is tested alone and then through parseDocument, where the error text
 * shows which check refused the document. File reading uses real files in a temporary directory.
 */
#include "service/json_document.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "service/testing/temp_dir.h"

namespace velto::service {
namespace {

namespace fs = std::filesystem;

TEST(JsonDocument, NestingAndMembersAreCountedOutsideStringsOnly) {
  const struct {
    const char* text;
    std::size_t depth, members;
  } cases[] = {
      {"1", 0, 0},
      {"[]", 1, 0},
      {"[[],[[]]]", 3, 0},
      {R"({"a":{"b":[1]}})", 3, 1},
      {R"("[[[[")", 0, 0},
      {R"(["\"[[", []])", 2, 0},
      {R"(["\\", [[]]])", 3, 0},
      {"]]]][", 1, 0},
      {R"({"a":1,"b":{"c":2,"d":3,"e":"x:y:z"},"f":4})", 2, 3},
      {R"([{"a":1},{"b":2},{"c":3}])", 2, 1},
      {R"(["a:b", "c:d", {"e:f":"g:h"}])", 2, 1},
      {R"({"a\":":1,"b":2})", 1, 2},
  };
  for (const auto& c : cases) {
    // Limits far above every case, so the scan runs to the end of each text.
    auto shape = shapeOf(c.text, 100, 1000);
    EXPECT_EQ(shape.depth, c.depth) << c.text;
    EXPECT_EQ(shape.members, c.members) << c.text;
  }
  // The scan gives up at the first bracket past the limit of 6, so the depth is 7, not a million.
  EXPECT_EQ(shapeOf(std::string(1000000, '['), 6, 1000).depth, 7u);
}

TEST(JsonDocument, DeepDocumentsAreRefusedBeforeParsing) {
  std::string error;
  // Seven is the first depth refused; the larger ones would strain a recursive parser.
  for (std::size_t levels : {7, 1500, 50000, 1000000}) {
    auto deep = std::string(levels, '[') + std::string(levels, ']');
    EXPECT_FALSE(parseDocument(deep, 6, error)) << levels;
    EXPECT_NE(error.find("嵌套超过 6 层"), std::string::npos);
  }
  // Six levels sit exactly on the limit. The lone brace below passes the scan and fails in the
  // parser, hence the other message.
  EXPECT_TRUE(parseDocument("[[[[[[1]]]]]]", 6, error));
  EXPECT_FALSE(parseDocument("{", 6, error));
  EXPECT_NE(error.find("JSON"), std::string::npos);
}

// Keeping members in order makes each new member a look through the ones
// before it, so a megabyte of one object's members would cost the service
// seconds: such an object is refused before parsing, wherever it sits.
TEST(JsonDocument, ObjectsWithTooManyMembersAreRefusedBeforeParsing) {
  // Numbered keys make every member distinct: object(2) is {"0":0,"1":0}.
  auto object = [](std::size_t members) {
    std::string text = "{";
    for (std::size_t i = 0; i < members; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
    return text + "}";
  };
  std::string error;
  EXPECT_TRUE(parseDocument(object(maxObjectMembers), 6, error)) << error;
  // One object is a single member too wide; the other is far too wide but only three levels down,
  // so the nesting limit can't be what refuses it.
  for (const auto& wide : {object(maxObjectMembers + 1), "[1,{\"a\":" + object(100000) + "}]"}) {
    EXPECT_FALSE(parseDocument(wide, 6, error));
    EXPECT_NE(error.find("成员超过 256 个"), std::string::npos) << error;
  }
  // Wide arrays are fine: they cost nothing to keep in order.
  std::string list = "[0";
  for (int i = 0; i < 10000; ++i) list += ",0";
  EXPECT_TRUE(parseDocument(list + "]", 6, error));
}

// The user's order, not the alphabet's, from text to text.
TEST(JsonDocument, MembersKeepTheirOrder) {
  // A sorted map would put "events" first and k1 before k9, so the comparison would fail.
  const std::string text = R"({"name":"p","kind":"keyboard","events":{"k9":[{"text":"b"}],"k1":[{"key":"Ctrl+C"}]},"version":1})";
  std::string error;
  auto document = parseDocument(text, 6, error);
  ASSERT_TRUE(document) << error;
  EXPECT_EQ(toJsonText(*document), text);
}

TEST(JsonDocument, AnswersAreWrittenEvenForStringsThatAreNotUtf8) {
  // The byte 0xFF can't occur in UTF-8, so it comes out as one replacement character.
  EXPECT_EQ(toJsonText(Json{{"a", "\xff"}}), R"({"a":"�"})");
}

TEST(JsonDocument, QuotedValuesAreCutAtACharacterBoundary) {
  EXPECT_EQ(quote("k5"), "“k5”");
  // Each of these characters takes three bytes, the first at 39 to 41. A cut at 40 would split it,
  // so it backs up to 39 and drops the character whole.
  auto cut = quote(std::string(39, 'a') + "好好");
  EXPECT_EQ(cut, "“" + std::string(39, 'a') + "…”");
  EXPECT_EQ(quote(std::string(41, 'a')), "“" + std::string(40, 'a') + "…”");
}

TEST(JsonDocument, SmallFilesOnly) {
  TempDir dir;
  auto file = dir.path() / "f";
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // it is read.
  std::ofstream(file) << "12345";
  std::string error;
  EXPECT_EQ(readSmallFile(file, 5, error), "12345");
  EXPECT_FALSE(readSmallFile(file, 4, error));
  EXPECT_NE(error.find("超过 4 字节"), std::string::npos);
  EXPECT_FALSE(readSmallFile(dir.path() / "missing", 5, error));
  // A directory can be opened for reading, so it is the file type check that refuses it.
  EXPECT_FALSE(readSmallFile(dir.path(), 5, error));
  ASSERT_EQ(mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  // Nothing writes to this FIFO, so a blocking open would hang the test here.
  EXPECT_FALSE(readSmallFile(dir.path() / "fifo", 5, error));
  EXPECT_NE(error.find("不是普通文件"), std::string::npos);
}

}  // namespace
}  // namespace velto::service
