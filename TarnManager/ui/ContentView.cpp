/*
 * Places the device list beside the workspace pane and keeps both in step with the registry and
 * the server manager. selectService and clearSelection only store the selection and schedule the
 * coalesced refresher. refresh then passes the selected id to the sidebar and picks the pane by
 * whether the server manager has a URL. The web view is created on the first refresh that has a
 * URL, reused after that, and destroyed when the URL goes away, so showsPlaceholder only tests for
 * it.
 */
#include "ContentView.h"

#include "TarnManager/ui/WorkspaceSelection.h"
#include "platform/foundation/LocalizedText.h"

namespace tarn {

// sidebar_ gets the member registry_, which is already set because it is declared before sidebar_.
// refresher_ is declared after every member that refresh() reads.
ContentView::ContentView(std::shared_ptr<MDNSServiceDiscovery> registry,
                         std::shared_ptr<APIServerManager> serverManager, Executor mainExecutor)
    : Gtk::Box(Gtk::Orientation::HORIZONTAL, 16),
      registry_(std::move(registry)),
      serverManager_(std::move(serverManager)),
      sidebar_(registry_, [this](const DiscoveredService& record) { selectService(record); }),
      sidebarFrame_(sidebar_, sidebarWidth),
      refresher_(std::move(mainExecutor), [this] { refresh(); }) {
  set_margin(20);
  set_valign(Gtk::Align::FILL);
  sidebarFrame_.set_valign(Gtk::Align::FILL);
  append(sidebarFrame_);

  spinner_.set_spinning(true);
  spinner_.set_size_request(32, 32);
  startingTitle_.set_text(localizedString("Starting server..."));
  startingTitle_.add_css_class("heading");
  startingDetail_.set_text(localizedString("The workspace will appear once the local server is ready."));
  startingDetail_.add_css_class("dim-label");
  startingDetail_.set_wrap(true);
  startingDetail_.set_justify(Gtk::Justification::CENTER);
  placeholder_.add_css_class("server-placeholder");
  placeholder_.set_valign(Gtk::Align::FILL);
  auto* centre = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 12);
  centre->set_valign(Gtk::Align::CENTER);
  centre->set_vexpand(true);
  centre->append(spinner_);
  centre->append(startingTitle_);
  centre->append(startingDetail_);
  placeholder_.append(*centre);

  frame_.add_css_class("workspace-frame");
  frame_.set_overflow(Gtk::Overflow::HIDDEN);
  // The web view asks for no width at all: without a floor the list would keep its
  // natural width until the page is squeezed to nothing.
  frame_.set_size_request(240, -1);

  pane_.add(placeholder_, "placeholder");
  pane_.add(frame_, "workspace");
  pane_.set_hexpand(true);
  pane_.set_vexpand(true);
  append(pane_);

  // The first refresh runs here directly, so the window shows the current state without waiting
  // for an announcement.
  refresher_.observe(*registry_);
  refresher_.observe(*serverManager_);
  refresh();
}

ContentView::~ContentView() = default;

void ContentView::selectService(const DiscoveredService& record) {
  // A copy of the record is kept. Later changes to the registry's record reach the page only
  // through the probe statuses read in showWorkspace.
  selectedService_ = record;
  refresher_.schedule();
}

void ContentView::clearSelection() {
  selectedService_.reset();
  refresher_.schedule();
}

void ContentView::refresh() {
  ++refreshCount_;
  // The sidebar receives only the id. It looks up its own rows and marks the one whose id matches.
  sidebar_.update(selectedService_ ? std::optional(selectedService_->id) : std::nullopt);
  if (const auto& baseURL = serverManager_->serverURL.get()) {
    showWorkspace(*baseURL);
  } else {
    showPlaceholder();
  }
}

void ContentView::showWorkspace(const std::string& baseURL) {
  // The pane switches to the workspace only when the view is created. Later refreshes with a URL
  // just update it in place.
  if (!webView_) {
    webView_ = std::make_unique<WebView>();
    frame_.append(webView_->widget());
    pane_.set_visible_child("workspace");
  }
  const auto& statuses = registry_->deviceProbeStatuses();
  // The URL and the device data both come from the stored record plus the registry's current probe
  // statuses. The callback lets the page clear the selection.
  webView_->update(workspaceURL(baseURL, selectedService_, statuses), selectedDeviceData(selectedService_, statuses),
                   [this] { clearSelection(); });
}

void ContentView::showPlaceholder() {
  pane_.set_visible_child("placeholder");
  // Dropping the view means the next URL builds a new one and appends it to frame_ again.
  webView_.reset();
}

}  // namespace tarn
