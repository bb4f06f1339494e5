#pragma once

#include <functional>
#include <memory>

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/dropdown.h>
#include <gtkmm/entry.h>
#include <gtkmm/grid.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>

#include "TarnManager/discovery/MDNSServiceDiscovery.h"

namespace tarn {

// The dialog that adds a device by host, port and transport: modal on the main window,
// made anew for each showing. Return in either field adds, as "Add" does; Cancel,
// Escape and the window's close button dismiss it. Every way it closes calls
// `onDismissed` once (after which its owner may destroy it).
class AddManualEntrySheet : public Gtk::Window {
 public:
  AddManualEntrySheet(Gtk::Window* parent, std::shared_ptr<MDNSServiceDiscovery> registry,
                      std::function<void()> onDismissed);

  Gtk::Entry& hostnameEntry() { return hostname_; }
  Gtk::Entry& portEntry() { return port_; }
  Gtk::DropDown& protocolPicker() { return proto_; }
  Gtk::Button& addButton() { return add_; }
  Gtk::Button& cancelButton() { return cancel_; }

  // Adds the entry and closes, or does nothing when the input is not valid.
  void addEntry();
  void dismiss();

 private:
  void inputChanged();

  std::shared_ptr<MDNSServiceDiscovery> registry_;
  std::function<void()> onDismissed_;
  Gtk::Box column_{Gtk::Orientation::VERTICAL, 20};
  Gtk::Label title_;
  Gtk::Grid rows_;
  Gtk::Label hostnameLabel_, portLabel_, protoLabel_;
  Gtk::Entry hostname_, port_;
  Gtk::DropDown proto_;
  Gtk::Box buttons_{Gtk::Orientation::HORIZONTAL, 6};
  Gtk::Box spacer_;
  Gtk::Button cancel_, add_;
};

}  // namespace tarn
