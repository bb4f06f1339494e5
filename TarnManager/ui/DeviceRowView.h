#pragma once

#include <functional>

#include <giomm/liststore.h>
#include <glibmm/object.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>

#include "TarnManager/discovery/DiscoveredService.h"
#include "TarnManager/ui/DeviceRow.h"

namespace tarn {

// One entry of the device list's store: the record a row was built from and what the row
// shows. Kept across refreshes for as long as its id is listed; `changed` tells the row
// bound to it to draw again.
class DeviceRowItem : public Glib::Object {
 public:
  static Glib::RefPtr<DeviceRowItem> create(DeviceRowContent content, DiscoveredService record);

  const DeviceRowContent& content() const { return content_; }
  const DiscoveredService& record() const { return record_; }
  // Takes the new values; announces a change only when the row's content differs.
  void update(DeviceRowContent content, DiscoveredService record);

  sigc::signal<void()> changed;

 private:
  DeviceRowItem(DeviceRowContent content, DiscoveredService record);
  DeviceRowContent content_;
  DiscoveredService record_;
};

// The card of one row: status icon, title and time of day, the address line and, when
// there is one, the endpoint line. The whole card is a plain button.
class DeviceRowView : public Gtk::Button {
 public:
  // `textWidth`: the width the row's texts get, in pixels.
  explicit DeviceRowView(int textWidth);

  void show(const DeviceRowContent& content);
  const Gtk::Label& titleLabel() const { return title_; }
  const Gtk::Label& addressLabel() const { return address_; }
  const Gtk::Label& endpointLabel() const { return endpoint_; }

 private:
  Gtk::Box column_{Gtk::Orientation::VERTICAL, 4};
  Gtk::Box firstLine_{Gtk::Orientation::HORIZONTAL, 6};
  Gtk::Image status_;
  Gtk::Label title_;
  Gtk::Label time_;
  Gtk::Label address_;
  Gtk::Label endpoint_;
  std::chrono::system_clock::time_point shownTime_{};
  int textWidth_;
  Glib::RefPtr<Pango::Layout> titleLayout_;
};

}  // namespace tarn
