#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/web_view.h"

namespace velto::platform {

// The settings page's web view on WebKitGTK: an ephemeral context, one
// script message handler, and the frame guard loaded into the web process
// (see web_extension/frame_guard.c), which keeps the handler out of the
// reach of every frame but the main one.
class GtkWebView final : public WebView {
 public:
  // `parentWindow` gives the window file choosers belong to.
  GtkWebView(const std::string& messageHandler, WebViewDelegate& delegate,
             const std::filesystem::path& webExtensions, std::function<GtkWindow*()> parentWindow);
  ~GtkWebView() override;
  GtkWebView(const GtkWebView&) = delete;
  GtkWebView& operator=(const GtkWebView&) = delete;

  void loadHtml(const std::string& html) override;
  void loadUrl(const std::string& url, int timeoutSeconds) override;
  std::optional<std::string> currentUrl() override;
  void callAsyncJavaScript(const std::string& body, const nlohmann::json& arguments) override;
  void evaluateJavaScript(const std::string& script,
                          std::function<void(std::optional<nlohmann::json>)> done) override;
  void runOpenPanel(const OpenPanel& panel, std::function<void(std::vector<std::string>)> done) override;

  GtkWidget* widget() const { return view_; }
  WebKitWebView* view() const { return WEBKIT_WEB_VIEW(view_); }

 private:
  static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               GtkWebView* self);
  static void loadChanged(WebKitWebView*, WebKitLoadEvent event, GtkWebView* self);
  static gboolean loadFailed(WebKitWebView*, WebKitLoadEvent, char*, GError*, GtkWebView* self);
  static gboolean runFileChooser(WebKitWebView* view, WebKitFileChooserRequest* request, GtkWebView* self);
  static void scriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, GtkWebView* self);
  static gboolean commitTimeout(gpointer self);

  // The current page's scheme and host, never the whole address: it
  // carries the API token.
  std::string where() const;

  WebViewDelegate& delegate_;
  std::string messageHandler_;
  std::filesystem::path webExtensions_;
  std::function<GtkWindow*()> parentWindow_;
  GtkWidget* view_ = nullptr;
  guint commitTimer_ = 0;
  bool failed_ = false;
  bool committed_ = false;
  // Held weakly by pending script evaluations, which must not call back
  // into a view that is gone.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace velto::platform
