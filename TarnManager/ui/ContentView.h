#pragma once

#include <memory>
#include <optional>
#include <string>

#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/spinner.h>
#include <gtkmm/stack.h>

#include "TarnManager/LocalAPIServer/APIServerManager.h"
#include "TarnManager/discovery/MDNSServiceDiscovery.h"
#include "TarnManager/ui/DiscoveryPanelView.h"
#include "TarnManager/ui/FixedWidth.h"
#include "TarnManager/ui/WebView.h"
#include "platform/runtime/CoalescedRefresh.h"

namespace tarn {

// The window's content: the device list beside the workspace pane, which shows a
// placeholder until the server has a base URL and the web view after. Holds the user's
// selection (a copy of the record picked) and turns it into the page URL and the device
// dictionary. Every change the registry or the server manager announces refreshes it
// once per turn of the main loop, in place.
class ContentView : public Gtk::Box {
 public:
  static constexpr int sidebarWidth = 288;

  ContentView(std::shared_ptr<MDNSServiceDiscovery> registry, std::shared_ptr<APIServerManager> serverManager,
              Executor mainExecutor);
  ~ContentView() override;

  void selectService(const DiscoveredService& record);
  void clearSelection();
  const std::optional<DiscoveredService>& selectedService() const { return selectedService_; }

  // Reads the current state and updates every part of the window.
  void refresh();

  DiscoveryPanelView& sidebar() { return sidebar_; }
  // The web view while the pane shows it; nullptr while the placeholder shows.
  WebView* webView() { return webView_.get(); }
  bool showsPlaceholder() const { return !webView_; }
  // How many refreshes have run (benchmarks and tests count coalescing with it).
  std::uint64_t refreshCount() const { return refreshCount_; }

 private:
  void showWorkspace(const std::string& baseURL);
  void showPlaceholder();

  std::shared_ptr<MDNSServiceDiscovery> registry_;
  std::shared_ptr<APIServerManager> serverManager_;
  std::optional<DiscoveredService> selectedService_;

  DiscoveryPanelView sidebar_;
  FixedWidth sidebarFrame_;
  Gtk::Stack pane_;
  Gtk::Box placeholder_{Gtk::Orientation::VERTICAL, 12};
  Gtk::Spinner spinner_;
  Gtk::Label startingTitle_, startingDetail_;
  Gtk::Box frame_{Gtk::Orientation::VERTICAL, 0};
  std::unique_ptr<WebView> webView_;
  CoalescedRefresh refresher_;
  std::uint64_t refreshCount_ = 0;
};

}  // namespace tarn
