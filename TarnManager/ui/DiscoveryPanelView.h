#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <giomm/liststore.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/listview.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/separator.h>
#include <gtkmm/stack.h>

#include "TarnManager/discovery/MDNSServiceDiscovery.h"
#include "TarnManager/ui/AddManualEntrySheet.h"
#include "TarnManager/ui/DeviceRowView.h"
#include "TarnManager/ui/TopKeepingListView.h"

namespace tarn {

// The card on the left of the window: the registry's devices as rows, a button that opens
// the manual-entry dialog and one that removes the selected manual entry. The selection
// belongs to the window; the panel shows it and reports clicks.
class DiscoveryPanelView : public Gtk::Box {
 public:
  using SelectHandler = std::function<void(const DiscoveredService&)>;

  DiscoveryPanelView(std::shared_ptr<MDNSServiceDiscovery> registry, SelectHandler onSelectDevice);
  ~DiscoveryPanelView() override;

  // Reads the registry's current tables and updates the rows in place.
  void update(const std::optional<std::string>& selectedDeviceID);

  bool showingAddEntry() const { return sheet_ != nullptr; }
  void presentAddEntry();

  Gtk::Button& addButton() { return add_; }
  Gtk::Button& removeButton() { return remove_; }
  AddManualEntrySheet* sheet() { return sheet_.get(); }
  Gtk::ListView& listView() { return list_; }
  const Glib::RefPtr<Gio::ListStore<DeviceRowItem>>& rows() const { return store_; }

 private:
  void setUpFactory();
  void removeSelected();
  void sheetDismissed();

  std::shared_ptr<MDNSServiceDiscovery> registry_;
  SelectHandler onSelectDevice_;
  std::optional<std::string> selectedDeviceID_;

  Gtk::Box header_{Gtk::Orientation::VERTICAL, 4};
  Gtk::Label caption_;
  Gtk::Box titleLine_{Gtk::Orientation::HORIZONTAL, 8};
  Gtk::Label heading_;
  Gtk::Image symbol_;
  Gtk::Stack listArea_;
  Gtk::Label empty_;
  Gtk::ScrolledWindow scroller_;
  TopKeepingListView list_;
  Glib::RefPtr<Gio::ListStore<DeviceRowItem>> store_;
  std::unordered_map<std::string, Glib::RefPtr<DeviceRowItem>> itemsByID_;
  std::vector<DeviceRowItem*> shown_;  // the store's items, in its order
  Gtk::Separator divider_;
  Gtk::Box actions_{Gtk::Orientation::HORIZONTAL, 8};
  Gtk::Button add_, remove_;
  std::unique_ptr<AddManualEntrySheet> sheet_;
};

}  // namespace tarn
