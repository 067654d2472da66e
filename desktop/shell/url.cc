/*
 * Splits absolute URLs into parts by text alone and writes paths as file: addresses. parseUrl()
 * checks the characters first, then cuts one shrinking view from both ends, so a delimiter is
 * searched for only where it can still count. parseOrigin() trims an address to scheme and
 * authority and hands it to the same parser. The port stays text until portNumber() is asked for
 * it.
 */
#include "desktop/shell/url.h"

#include <algorithm>

namespace velto::shell {
namespace {

bool allowedCharacter(char c) {
  // Bytes from 0x80 up fail either way: they are negative where char is signed and above 0x7f
  // where it is not.
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("<>\"\\^`{|}").find(c) == std::string_view::npos;
}

bool schemeCharacter(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return alpha || (!first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
}

}  // namespace

std::optional<int> Url::portNumber() const {
  // Five digits at most keep the sum within 99999, so it cannot overflow an int; "00080" still
  // gives 80.
  if (!port || port->empty() || port->size() > 5) return std::nullopt;
  int value = 0;
  for (char c : *port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return std::nullopt;
  return value;
}

std::optional<Url> parseUrl(std::string_view text) {
  if (!std::all_of(text.begin(), text.end(), allowedCharacter)) return std::nullopt;
  Url url;
  url.text = std::string(text);

  // The fragment goes first because it may itself hold ':', '?', '/' or '@'.
  auto hash = text.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = std::string(text.substr(hash + 1));
    if (url.fragment->find('#') != std::string::npos) return std::nullopt;
    text = text.substr(0, hash);
  }
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i)
    if (!schemeCharacter(text[i], i == 0)) return std::nullopt;
  url.scheme = std::string(text.substr(0, colon));
  text = text.substr(colon + 1);
  if (!text.starts_with("//")) return std::nullopt;
  text = text.substr(2);

  auto query = text.find('?');
  if (query != std::string_view::npos) {
    url.query = std::string(text.substr(query + 1));
    text = text.substr(0, query);
  }
  auto slash = text.find('/');
  auto authority = text.substr(0, slash);
  url.path = slash == std::string_view::npos ? "" : std::string(text.substr(slash));

  // The last '@' ends the userinfo but the first ':' splits it, so "u:p:q@h" gives user "u" and
  // password "p:q".
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    auto userinfo = authority.substr(0, at);
    auto split = userinfo.find(':');
    url.user = std::string(userinfo.substr(0, split));
    if (split != std::string_view::npos) url.password = std::string(userinfo.substr(split + 1));
    authority = authority.substr(at + 1);
  }
  // Bracketed IPv6 hosts keep their colons.
  auto portColon = authority.rfind(':');
  // In "[::1]" a ']' follows the last colon, so there is no port; "[::1]:80" gives port "80" and
  // host "[::1]", brackets kept.
  if (portColon != std::string_view::npos && authority.find(']', portColon) == std::string_view::npos) {
    url.port = std::string(authority.substr(portColon + 1));
    authority = authority.substr(0, portColon);
  }
  url.host = std::string(authority);
  return url;
}

std::optional<Url> parseOrigin(std::string_view text) {
  auto slashes = text.find("//");
  if (slashes == std::string_view::npos) return std::nullopt;
  // The search starts behind the "//", or its own slashes would end the origin; with no delimiter
  // the whole text is parsed.
  return parseUrl(text.substr(0, text.find_first_of("/?#", slashes + 2)));
}

std::string fileUrl(const std::filesystem::path& path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string url = "file://";
  // Unsigned, so that c >> 4 stays within 0 to 15 as an index; a space (0x20) becomes "%20".
  for (unsigned char c : path.string()) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/') {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += hex[c >> 4];
      url += hex[c & 15];
    }
  }
  return url;
}

}  // namespace velto::shell
