#include "desktop/shell/r63_shell.h"
#include "desktop/shell/web_policy.h"

namespace velto::shell {

void R63Shell::showWindow() {
  if (window->isMiniaturized()) window->deminiaturize();
  window->makeKeyAndOrderFront();
  app_.activateIgnoringOtherApps();
}

void R63Shell::windowWillClose() { clearCaptureState(); }

void R63Shell::webContentProcessDidTerminate() { clearCaptureState(); }

void R63Shell::runOpenPanel(const platform::FileChooserRequest& request,
                            std::function<void(std::vector<std::string>)> answer) {
  if (!serveFileRequest(request, entry)) {
    answer({});
    return;
  }
  web->runOpenPanel({"导入", "application/json"}, std::move(answer));
}

void R63Shell::didStartProvisionalNavigation() {
  clearCaptureState();
  armLoadDeadline();
}

bool R63Shell::decidePolicyForNavigation(const std::optional<std::string>& url) {
  return allowNavigation(url, entry);
}

void R63Shell::didFinishNavigation() {
  if (!process_.checkingUI) return;
  auto current = web->currentUrl();
  auto parsed = current ? parseOrigin(*current) : std::nullopt;
  if (parsed && parsed->host == "127.0.0.1") {
    loadPending_ = false;
    checkRenderedSettings(0);
  }
}

void R63Shell::didFailNavigation(const std::optional<std::string>& url) {
  // The page stays the placeholder until the service's page loads; the
  // engine cleared what it showed, so it is shown again, once the failed
  // load has settled.
  if (url == "about:blank") return;
  loop_.post([this, alive = weak()] {
    if (alive.lock() && !quitting) web->loadHtml(placeholderPage);
  });
}

}  // namespace velto::shell
