#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtkmm/filechoosernative.h>
#include <gtkmm/widget.h>
#include <webkit/webkit.h>

#include "TarnManager/ui/WebViewCoordinator.h"

namespace tarn {

// The workspace's web view: a WebKitWebView with JavaScript on, windows opened by script
// allowed and the "closeManage" message handler, whose page follows `update`. Its
// coordinator carries the bridge; this class only talks to WebKit and GTK. Destroying it
// takes the view down: a pending file request is answered with none.
class WebView : public WebViewHost {
 public:
  WebView();
  ~WebView() override;
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  Gtk::Widget& widget() { return *widget_; }
  WebKitWebView* native() const { return view_; }
  const std::shared_ptr<WebViewCoordinator>& coordinator() const { return coordinator_; }

  // The view's values changed (or were re-read): loads `url` when it is a new one.
  void update(const std::string& url, std::optional<DeviceData> deviceData, std::function<void()> onClose);

  // WebViewHost
  void load(const std::string& url, std::chrono::seconds timeout) override;
  void evaluateScript(const std::string& script, std::function<void(std::optional<std::string>)> done) override;
  void presentOpenPanel(const OpenPanelParameters& parameters,
                        std::function<void(bool ok, std::vector<std::string> paths)> finish) override;

 private:
  static void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean onLoadFailed(WebKitWebView* view, WebKitLoadEvent event, char* uri, GError* error, gpointer self);
  static void onScriptMessage(WebKitUserContentManager* manager, JSCValue* value, gpointer self);
  static gboolean onRunFileChooser(WebKitWebView* view, WebKitFileChooserRequest* request, gpointer self);
  void cancelLoadTimer();

  WebKitWebView* view_ = nullptr;
  Gtk::Widget* widget_ = nullptr;
  std::shared_ptr<WebViewCoordinator> coordinator_;
  std::vector<gulong> viewHandlers_;
  WebKitUserContentManager* contentManager_ = nullptr;
  gulong messageHandler_ = 0;
  guint loadTimer_ = 0;
  GCancellable* evaluations_ = nullptr;
  std::vector<Glib::RefPtr<Gtk::FileChooserNative>> panels_;
  std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace tarn
