#include "WebView.h"

#include <glibmm/main.h>
#include <gtkmm/box.h>
#include <gtkmm/window.h>

#include "TarnManager/ui/Accessibility.h"

namespace tarn {

WebView::WebView() : coordinator_(WebViewCoordinator::create()) {
  // The content manager comes first: the message handler must be known to the view's pages.
  contentManager_ = webkit_user_content_manager_new();
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", contentManager_, nullptr));
  g_object_ref_sink(view_);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  webkit_user_content_manager_register_script_message_handler(contentManager_, WebViewCoordinator::closeMessageName,
                                                              nullptr);
  messageHandler_ = g_signal_connect(contentManager_, "script-message-received::closeManage",
                                     G_CALLBACK(&WebView::onScriptMessage), this);
  viewHandlers_.push_back(g_signal_connect(view_, "load-changed", G_CALLBACK(&WebView::onLoadChanged), this));
  viewHandlers_.push_back(g_signal_connect(view_, "load-failed", G_CALLBACK(&WebView::onLoadFailed), this));
  viewHandlers_.push_back(g_signal_connect(view_, "run-file-chooser", G_CALLBACK(&WebView::onRunFileChooser), this));
  evaluations_ = g_cancellable_new();

  widget_ = Glib::wrap(GTK_WIDGET(view_));
  widget_->set_hexpand(true);
  widget_->set_vexpand(true);
  setAccessibleLabel(*widget_, "Workspace");
}

WebView::~WebView() {
  coordinator_->dismantle();
  cancelLoadTimer();
  g_cancellable_cancel(evaluations_);
  g_object_unref(evaluations_);
  for (gulong id : viewHandlers_) g_signal_handler_disconnect(view_, id);
  g_signal_handler_disconnect(contentManager_, messageHandler_);
  for (auto& panel : panels_) panel->hide();
  // Still in its frame: take it out, so the frame lets go of it too.
  if (auto* box = dynamic_cast<Gtk::Box*>(widget_->get_parent())) box->remove(*widget_);
  g_object_unref(view_);
  g_object_unref(contentManager_);
}

void WebView::update(const std::string& url, std::optional<DeviceData> deviceData, std::function<void()> onClose) {
  coordinator_->update(*this, url, std::move(deviceData), std::move(onClose));
}

void WebView::load(const std::string& url, std::chrono::seconds timeout) {
  webkit_web_view_load_uri(view_, url.c_str());
  // The engine has no time-out of its own for a load.
  cancelLoadTimer();
  loadTimer_ = g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(timeout.count()),
      [](gpointer data) -> gboolean {
        auto* self = static_cast<WebView*>(data);
        self->loadTimer_ = 0;
        if (webkit_web_view_is_loading(self->view_)) webkit_web_view_stop_loading(self->view_);
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void WebView::cancelLoadTimer() {
  if (loadTimer_ != 0) g_source_remove(loadTimer_);
  loadTimer_ = 0;
}

void WebView::evaluateScript(const std::string& script, std::function<void(std::optional<std::string>)> done) {
  auto* callback = new std::function<void(std::optional<std::string>)>(std::move(done));
  webkit_web_view_evaluate_javascript(
      view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, evaluations_,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(std::optional<std::string>)>> done(
            static_cast<std::function<void(std::optional<std::string>)>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value != nullptr) g_object_unref(value);
        if (error == nullptr) {
          (*done)(std::nullopt);
          return;
        }
        // A view taken down mid-run cancels its scripts: nobody is waiting for them then.
        const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        std::string message = error->message;
        g_error_free(error);
        if (!cancelled) (*done)(message);
      },
      callback);
}

void WebView::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<WebView*>(data);
  if (event == WEBKIT_LOAD_STARTED) self->coordinator_->navigationStarted();
  if (event == WEBKIT_LOAD_FINISHED) {
    self->cancelLoadTimer();
    self->coordinator_->navigationEnded(*self);
  }
}

gboolean WebView::onLoadFailed(WebKitWebView*, WebKitLoadEvent, char*, GError*, gpointer data) {
  static_cast<WebView*>(data)->coordinator_->navigationFailed();
  return FALSE;  // the engine's own error page, as without a handler
}

void WebView::onScriptMessage(WebKitUserContentManager*, JSCValue*, gpointer data) {
  static_cast<WebView*>(data)->coordinator_->handleScriptMessage(WebViewCoordinator::closeMessageName);
}

gboolean WebView::onRunFileChooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer data) {
  auto* self = static_cast<WebView*>(data);
  // The request is answered exactly once: with files, or cancelled when answered with none
  // (or, should the answer never come, when the last holder lets go).
  struct Answer {
    explicit Answer(WebKitFileChooserRequest* r) : request(WEBKIT_FILE_CHOOSER_REQUEST(g_object_ref(r))) {}
    ~Answer() {
      if (!answered) webkit_file_chooser_request_cancel(request);
      g_object_unref(request);
    }
    WebKitFileChooserRequest* request;
    bool answered = false;
  };
  auto answer = std::make_shared<Answer>(request);
  const OpenPanelParameters parameters{
      .allowsMultipleSelection = webkit_file_chooser_request_get_select_multiple(request) != FALSE,
      .allowsDirectories = false,  // the engine's request has no such flag
  };
  self->coordinator_->openPanelRequested(*self, parameters, [answer](ChosenFiles files) {
    if (answer->answered) return;
    answer->answered = true;
    if (!files) {
      webkit_file_chooser_request_cancel(answer->request);
      return;
    }
    std::vector<const char*> paths;
    for (const auto& path : *files) paths.push_back(path.c_str());
    paths.push_back(nullptr);
    webkit_file_chooser_request_select_files(answer->request, paths.data());
  });
  return TRUE;
}

void WebView::presentOpenPanel(const OpenPanelParameters& parameters,
                               std::function<void(bool ok, std::vector<std::string> paths)> finish) {
  // A newer request takes the place of an older one, whose request is answered already:
  // its chooser goes, so that nothing picked there can answer the newer request.
  for (auto& older : panels_) older->hide();
  panels_.clear();
  auto* window = dynamic_cast<Gtk::Window*>(widget_->get_root());
  auto panel = Gtk::FileChooserNative::create("", Gtk::FileChooser::Action::OPEN);
  panel->set_select_multiple(parameters.allowsMultipleSelection);
  panel->set_modal(window != nullptr);
  if (window != nullptr) panel->set_transient_for(*window);
  panels_.push_back(panel);
  Gtk::FileChooserNative* raw = panel.get();
  // A panel may answer after this view is gone: then it answers nobody.
  panel->signal_response().connect(
      [this, alive = std::weak_ptr<int>(lifetime_), raw, finish = std::move(finish)](int response) {
        if (alive.expired()) return;
        std::vector<std::string> paths;
        const bool ok = response == GTK_RESPONSE_ACCEPT;
        if (ok) {
          // Read through the C list: wrapping its GLocalFile items fails in gtkmm 4.8.
          GListModel* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(raw->gobj()));
          for (guint i = 0, n = g_list_model_get_n_items(files); i < n; ++i) {
            auto* file = static_cast<GFile*>(g_list_model_get_item(files, i));
            if (char* path = g_file_get_path(file)) {
              paths.emplace_back(path);
              g_free(path);
            }
            g_object_unref(file);
          }
          g_object_unref(files);
        }
        finish(ok, std::move(paths));
        // Dropped after this handler has returned.
        for (auto it = panels_.begin(); it != panels_.end(); ++it) {
          if (it->get() == raw) {
            Glib::signal_idle().connect_once([keep = *it] {});
            panels_.erase(it);
            break;
          }
        }
      });
  panel->show();
}

}  // namespace tarn
