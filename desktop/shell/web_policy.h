#pragma once

#include <optional>
#include <string>

#include "desktop/shell/url.h"
#include "platform/web_view.h"

namespace velto::shell {

// The web view stays on the service's origin: "about:blank" (the
// placeholder) and http://127.0.0.1 on the entry's port, any path, once an
// entry is known. Everything else is cancelled, including the name
// localhost and addresses without an explicit port.
bool allowNavigation(const std::optional<std::string>& url, const std::optional<Url>& entry);

// The page may open a file chooser only from its main frame on the entry's
// origin.
bool serveFileRequest(const platform::FileChooserRequest& request, const std::optional<Url>& entry);

// The page bridge hears only a main frame showing a page of 127.0.0.1 on
// the entry's port.
bool acceptMessageFrom(const std::optional<std::string>& mainFrameUrl, const std::optional<Url>& entry);

}  // namespace velto::shell
