#include "desktop/shell/entry_line.h"

#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

namespace velto::shell {
namespace {

TEST(EntryLineText, FirstLineDecodedAndTrimmed) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"http://127.0.0.1:1/#token=abcdefg\n", "http://127.0.0.1:1/#token=abcdefg"},
      {"http://127.0.0.1:1/#token=abcdefg\r\n", "http://127.0.0.1:1/#token=abcdefg"},
      {"   \thttp://a/\n", "http://a/"},
      {"first\nsecond\n", "first"},
      {"no line feed at the end", "no line feed at the end"},
      {"\n", ""},
      {"", ""},
      {"\xE3\x80\x80wide space\xE3\x80\x80\n", "wide space"},
      {"bad \xFF byte\n", "bad \xEF\xBF\xBD byte"},
      {"cut \xE6\xAD\n", "cut \xEF\xBF\xBD"},
      {"surrogate \xED\xA0\x80.\n", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD."},
      {"\xE6\xAD\xA3\xE5\x9C\xA8\n", "\xE6\xAD\xA3\xE5\x9C\xA8"},
  };
  for (const auto& c : cases) EXPECT_EQ(entryLineText(c.bytes), c.text) << c.bytes;
}

// Writes `chunks` into a pipe (each as one write, then closes it unless
// told to keep it open) and answers what readEntryBytes returned.
std::string readFromPipe(const std::vector<std::string>& chunks, bool close) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  std::thread writer([&] {
    for (const auto& chunk : chunks) EXPECT_EQ(write(fds[1], chunk.data(), chunk.size()), ssize_t(chunk.size()));
    if (close) ::close(fds[1]);
  });
  std::string bytes = readEntryBytes(fds[0]);
  writer.join();
  if (!close) ::close(fds[1]);
  ::close(fds[0]);
  return bytes;
}

TEST(ReadEntryBytes, StopsAtTheFirstLineFeedEndOfFileOrTheBound) {
  EXPECT_EQ(entryLineText(readFromPipe({"http://x/", "#token=1234567\r\nlater\n"}, false)),
            "http://x/#token=1234567");
  EXPECT_EQ(readFromPipe({"partial"}, true), "partial");
  EXPECT_EQ(readFromPipe({}, true), "");

  // A flood without a line feed is cut off after the bound plus one read,
  // while the writer is still writing.
  std::string flood = readFromPipe({std::string(entryLineBound - 100, 'x'), std::string(200, 'y')}, false);
  EXPECT_GE(flood.size(), entryLineBound);
  EXPECT_LE(flood.size(), entryLineBound + 4096);
  EXPECT_EQ(flood.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace velto::shell
