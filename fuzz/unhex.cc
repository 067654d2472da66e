// velto-fuzz-unhex IN OUT: writes the bytes that the hex digits of IN spell.
// Pairs of hex digits make one byte each; white space is ignored and "#"
// starts a comment that runs to the end of its line. Anything else is an
// error, so a typo in a seed never turns into a silently different seed.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {

int digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: velto-fuzz-unhex IN OUT\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "velto-fuzz-unhex: cannot read %s\n", argv[1]);
    return 1;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string bytes;
  int high = -1;
  bool comment = false;
  for (char c : text) {
    if (comment) {
      comment = c != '\n';
      continue;
    }
    if (c == '#') {
      comment = true;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    int value = digit(c);
    if (value < 0) {
      std::fprintf(stderr, "velto-fuzz-unhex: %s: '%c' is no hex digit\n", argv[1], c);
      return 1;
    }
    if (high < 0) {
      high = value;
    } else {
      bytes.push_back(static_cast<char>(high << 4 | value));
      high = -1;
    }
  }
  if (high >= 0) {
    std::fprintf(stderr, "velto-fuzz-unhex: %s: odd number of hex digits\n", argv[1]);
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return out ? 0 : 1;
}
