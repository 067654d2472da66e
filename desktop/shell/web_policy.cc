/*
 * Decides which addresses, file requests and page messages count as coming from the local service,
 * by comparing host and port with the entry; without an entry just the placeholder page passes.
 */
#include "desktop/shell/web_policy.h"

namespace velto::shell {

bool allowNavigation(const std::optional<std::string>& url, const std::optional<Url>& entry) {
  if (!url) return false;
  if (*url == "about:blank") return true;
  auto parsed = parseOrigin(*url);
  if (!parsed || parsed->scheme != "http" || parsed->host != "127.0.0.1" || !entry) return false;
  auto port = parsed->portNumber();
  // The port is tested first because two absent ports compare equal; an address without one would
  // otherwise match an entry without one.
  return port && port == entry->portNumber();
}

bool serveFileRequest(const platform::FileChooserRequest& request, const std::optional<Url>& entry) {
  return request.mainFrame && entry && request.originScheme == "http" && request.originHost == "127.0.0.1" &&
         request.originPort && request.originPort == entry->portNumber();
}

bool acceptMessageFrom(const std::optional<std::string>& mainFrameUrl, const std::optional<Url>& entry) {
  auto parsed = mainFrameUrl ? parseOrigin(*mainFrameUrl) : std::nullopt;
  if (!parsed || parsed->host != "127.0.0.1" || !entry) return false;
  auto port = parsed->portNumber();
  return port && port == entry->portNumber();
}

}  // namespace velto::shell
