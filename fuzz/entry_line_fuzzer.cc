// The service's first line of output, as the desktop app reads it: the bytes
// go through a pipe into the line reader, the line through the entry check,
// and the line (as an address a page might navigate to) through the
// navigation policy. Besides not crashing:
// - the line text is valid UTF-8 without a line feed or white space at its ends;
// - a parsed URL puts back together into exactly the text it came from;
// - an accepted entry has the one form the service writes, and its own
//   address passes the navigation policy;
// - the policy never lets anything through but "about:blank" and the entry's
//   own host and port, and nothing but "about:blank" before an entry is known.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/shell/entry_line.h"
#include "desktop/shell/local_entry.h"
#include "desktop/shell/url.h"
#include "desktop/shell/web_policy.h"
#include "fuzz/support.h"

namespace {

using velto::fuzz::check;

using velto::shell::Url;

// The bytes through a pipe, read as the desktop app reads its service.
std::string throughPipe(std::string_view bytes) {
  int fds[2];
  check(::pipe2(fds, O_CLOEXEC) == 0);
  // A pipe holds 64 KiB; inputs stay far below that.
  check(::write(fds[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
  ::close(fds[1]);
  std::string read = velto::shell::readEntryBytes(fds[0]);
  velto::shell::drainToEnd(fds[0]);
  ::close(fds[0]);
  return read;
}

bool validUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    std::size_t length = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    char32_t cp = length == 1 ? b : b & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3F);
    }
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

bool asciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string reassembled(const Url& url) {
  std::string text = url.scheme + "://";
  if (url.user) text += *url.user + (url.password ? ":" + *url.password : "") + "@";
  text += url.host;
  if (url.port) text += ":" + *url.port;
  text += url.path;
  if (url.query) text += "?" + *url.query;
  if (url.fragment) text += "#" + *url.fragment;
  return text;
}

void checkParsed(std::string_view text) {
  if (auto url = velto::shell::parseUrl(text)) {
    check(url->text == text);
    check(reassembled(*url) == text);
    if (auto port = url->portNumber()) check(*port >= 0 && *port <= 65535);
  }
}

void checkPolicy(const std::string& address, const std::optional<Url>& entry) {
  if (!velto::shell::allowNavigation(address, entry)) return;
  if (address == "about:blank") return;
  check(entry.has_value());
  auto origin = velto::shell::parseOrigin(address);
  check(origin && origin->scheme == "http" && origin->host == "127.0.0.1");
  check(origin->portNumber() && origin->portNumber() == entry->portNumber());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string read = throughPipe(bytes);
  check(read == bytes.substr(0, read.size()));

  const std::string line = velto::shell::entryLineText(read);
  check(validUtf8(line));
  check(line.find('\n') == std::string::npos);
  check(line.empty() || (!asciiSpace(line.front()) && !asciiSpace(line.back())));
  checkParsed(line);
  checkParsed(bytes);

  const std::optional<Url> entry = velto::shell::isLocalEntry(line);
  if (entry) {
    check(entry->text == line && entry->scheme == "http" && entry->host == "127.0.0.1");
    check(entry->portNumber() && *entry->portNumber() >= 1);
    check(entry->path == "/" && !entry->user && !entry->password);
    check(entry->fragment && entry->fragment->starts_with("token=") && entry->fragment->size() >= 13);
    check(velto::shell::allowNavigation(line, entry));
  }

  static const std::optional<Url> known = velto::shell::isLocalEntry("http://127.0.0.1:8080/#token=abcdefg");
  check(known.has_value());
  for (const std::string& address : {line, std::string(bytes)}) {
    checkPolicy(address, entry);
    checkPolicy(address, known);
    check(velto::shell::allowNavigation(address, std::nullopt) == (address == "about:blank"));
  }
  return 0;
}
