#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velto::platform {

// A file-open request raised by a page's file input.
struct FileChooserRequest {
  bool mainFrame = false;
  // The requesting frame's origin as scheme, host and port (port none when
  // the origin has none).
  std::string originScheme;
  std::string originHost;
  std::optional<int> originPort;
};

// A message a page posted to one of the web view's script message handlers.
struct ScriptMessage {
  std::string handler;
  // The message came from the page's main frame (or through the main frame's
  // handler object).
  bool mainFrame = false;
  // The address of the main frame's current page, if it has one.
  std::optional<std::string> mainFrameUrl;
  // The body as JSON: an object when the page posted a plain object, holding
  // each of its own properties whose value is null, a Boolean, a number or a
  // string; a nested object or list stands as an empty one. Null for
  // anything but an object.
  nlohmann::json body;
};

// What the web view reports to its owner. Every call arrives on the main
// thread.
class WebViewDelegate {
 public:
  virtual ~WebViewDelegate() = default;
  // Any navigation of any frame; nothing for a request without an address.
  // Answers whether it may go ahead.
  virtual bool decidePolicyForNavigation(const std::optional<std::string>& url) = 0;
  virtual void didStartProvisionalNavigation() = 0;
  virtual void didFinishNavigation() = 0;
  // A navigation to `url` failed; the engine shows nothing of its own.
  virtual void didFailNavigation(const std::optional<std::string>& url) = 0;
  virtual void webContentProcessDidTerminate() = 0;
  // `answer` takes the chosen file paths, empty for none. It must be called
  // exactly once, now or later.
  virtual void runOpenPanel(const FileChooserRequest& request,
                            std::function<void(std::vector<std::string>)> answer) = 0;
  virtual void didReceiveScriptMessage(const ScriptMessage& message) = 0;
};

// The prompt and filter of a file chooser.
struct OpenPanel {
  std::string acceptLabel;
  std::string mimeType;  // the only type offered
};

// A web view with a private, in-memory data store and one script message
// handler. It asks its delegate about every navigation.
class WebView {
 public:
  virtual ~WebView() = default;
  virtual void loadHtml(const std::string& html) = 0;
  virtual void loadUrl(const std::string& url, int timeoutSeconds) = 0;
  virtual std::optional<std::string> currentUrl() = 0;
  // Calls `body` as the body of an async function in the page's main frame,
  // its arguments bound by name (identifiers; any JSON value each); the
  // result and any error are dropped.
  virtual void callAsyncJavaScript(const std::string& body, const nlohmann::json& arguments) = 0;
  // Evaluates a script in the page's main frame and answers its value as
  // JSON; nothing when it threw or its value has no JSON form. `done` runs
  // later, on the main thread, unless the web view is gone by then.
  virtual void evaluateJavaScript(const std::string& script,
                                  std::function<void(std::optional<nlohmann::json>)> done) = 0;
  // Shows a single-file chooser as a sheet of the web view's window and
  // answers the chosen paths (empty when cancelled).
  virtual void runOpenPanel(const OpenPanel& panel, std::function<void(std::vector<std::string>)> done) = 0;
};

}  // namespace velto::platform
