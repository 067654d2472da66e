/*
 * Parses an announced address once and refuses it at the first part that differs from the expected
 * form.
 */
#include "desktop/shell/local_entry.h"

namespace velto::shell {

std::optional<Url> isLocalEntry(std::string_view text) {
  auto url = parseUrl(text);
  if (!url) return std::nullopt;
  auto port = url->portNumber();
  if (url->scheme != "http" || url->host != "127.0.0.1" || !port || *port < 1) return std::nullopt;
  if (url->path != "/" || url->user || url->password) return std::nullopt;
  // The prefix takes 6 characters, so seven of token make 13.
  if (!url->fragment || !url->fragment->starts_with("token=") || url->fragment->size() <= 12) return std::nullopt;
  return url;
}

}  // namespace velto::shell
