/*
 * Takes the first line a service prints from a raw descriptor to trimmed UTF-8 text.
 * readEntryBytes gathers bytes, entryLineText cuts them at the line feed, decodes, trims and
 * encodes again, and drainToEnd swallows what the writer sends afterwards. Nothing is kept between
 * calls: bytes read beyond the line feed have left the descriptor and exist only in the returned
 * buffer.
 */
#include "desktop/shell/entry_line.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace velto::shell {
namespace {

constexpr std::size_t readSize = 4096;
constexpr char32_t replacement = 0xFFFD;

// Decodes UTF-8, replacing each maximal invalid subpart with one U+FFFD.
std::u32string decodeUtf8(std::string_view bytes) {
  std::u32string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    int length = 0;
    char32_t cp = 0;
    // Range allowed for the next continuation byte. E0 and F0 raise the floor to refuse overlong
    // forms, ED lowers the ceiling to refuse surrogates, and F4 lowers it to stay within U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3, cp = b & 0x0F;
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4, cp = b & 0x07;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    } else {
      out.push_back(replacement);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    for (int k = 1; k < length; ++k, ++j) {
      if (j >= bytes.size()) break;
      auto c = static_cast<unsigned char>(bytes[j]);
      if (c < low || c > high) break;
      cp = (cp << 6) | (c & 0x3F);
      // Only the byte right after the lead has a narrowed range.
      low = 0x80, high = 0xBF;
    }
    if (j - i == static_cast<std::size_t>(length)) {
      out.push_back(cp);
    } else {
      out.push_back(replacement);
    }
    // j rests on the first byte that did not fit, which is then read afresh as a possible lead. ED
    // A0 80 thus gives three replacements, while E6 AD at the end gives one.
    i = j;
  }
  return out;
}

// Expects a valid code point; decodeUtf8 yields no surrogate and nothing above U+10FFFF.
void encodeUtf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Unicode white space and line ends.
bool isSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string readEntryBytes(int fd) {
  std::string buffer;
  std::vector<char> chunk(readSize);
  // The size is tested before a read, so 8191 bytes without a line feed still allow one more, for
  // at most 12287.
  while (buffer.size() < entryLineBound && buffer.find('\n') == std::string::npos) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk.data(), static_cast<std::size_t>(n));
  }
  return buffer;
}

std::string entryLineText(std::string_view bytes) {
  auto decoded = decodeUtf8(bytes.substr(0, bytes.find('\n')));
  std::size_t begin = 0, end = decoded.size();
  while (begin < end && isSpace(decoded[begin])) ++begin;
  while (end > begin && isSpace(decoded[end - 1])) --end;
  std::string text;
  for (std::size_t i = begin; i < end; ++i) encodeUtf8(decoded[i], text);
  return text;
}

void drainToEnd(int fd) {
  std::vector<char> chunk(readSize);
  while (true) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

}  // namespace velto::shell
