#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velto::shell {

// The components of an absolute URL of the form
// scheme://[user[:password]@]host[:port]path[?query][#fragment], split as
// written, without decoding. Empty optionals are components that are absent,
// which differs from present but empty ("http://h:/" has an empty port).
struct Url {
  std::string text;
  std::string scheme;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::string host;
  std::optional<std::string> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // The port as a number; none when absent, empty, not decimal or above 65535.
  std::optional<int> portNumber() const;
};

// Nothing when the text is not such a URL: no scheme, no "//", a character
// outside printable ASCII, a space, or one of the characters a URL never
// holds unescaped ("<>\"\\^`{|}", a second '#').
std::optional<Url> parseUrl(std::string_view text);

// The scheme and authority of an address, for checks that look at nothing
// else; the path, query and fragment are cut off unread, whatever they hold
// (a web engine leaves characters such as "|", "{" or a second '#' in them
// unescaped). Nothing when what remains is not a URL.
std::optional<Url> parseOrigin(std::string_view text);

// The file: address of an absolute path, every byte but the unreserved
// characters and "/" percent-encoded.
std::string fileUrl(const std::filesystem::path& path);

}  // namespace velto::shell
