#include "DeviceRowView.h"

#include "TarnManager/ui/Accessibility.h"
#include "TarnManager/ui/Styles.h"
#include "platform/foundation/DateText.h"

namespace tarn {
namespace {

void setUpText(Gtk::Label& label, std::initializer_list<const char*> classes) {
  label.set_wrap(true);
  label.set_wrap_mode(Pango::WrapMode::WORD_CHAR);
  label.set_xalign(0);
  label.set_halign(Gtk::Align::START);
  for (const char* c : classes) label.add_css_class(c);
}

const char* iconName(StatusSymbol symbol) {
  switch (symbol) {
    case StatusSymbol::circle: return circleIcon;
    case StatusSymbol::checkmarkCircle: return checkmarkCircleIcon;
    case StatusSymbol::xCircle: return xCircleIcon;
  }
  return circleIcon;
}

const char* statusClass(StatusSymbol symbol) {
  switch (symbol) {
    case StatusSymbol::circle: return "status-pending";
    case StatusSymbol::checkmarkCircle: return "status-success";
    case StatusSymbol::xCircle: return "status-failure";
  }
  return "status-pending";
}

// What assistive technology reads for the icon alone.
const char* statusDescription(StatusSymbol symbol) {
  switch (symbol) {
    case StatusSymbol::circle: return "pending";
    case StatusSymbol::checkmarkCircle: return "success";
    case StatusSymbol::xCircle: return "failure";
  }
  return "";
}

}  // namespace

Glib::RefPtr<DeviceRowItem> DeviceRowItem::create(DeviceRowContent content, DiscoveredService record) {
  return Glib::make_refptr_for_instance(new DeviceRowItem(std::move(content), std::move(record)));
}

DeviceRowItem::DeviceRowItem(DeviceRowContent content, DiscoveredService record)
    : Glib::ObjectBase(typeid(DeviceRowItem)), content_(std::move(content)), record_(std::move(record)) {}

void DeviceRowItem::update(DeviceRowContent content, const DiscoveredService& record) {
  record_ = record;
  if (content == content_) return;
  content_ = std::move(content);
  changed.emit();
}

DeviceRowView::DeviceRowView() {
  add_css_class("device-row");
  add_css_class("flat");
  set_hexpand(true);
  set_child(column_);
  column_.set_halign(Gtk::Align::FILL);

  status_.set_valign(Gtk::Align::BASELINE);
  setUpText(title_, {"heading"});
  title_.set_valign(Gtk::Align::BASELINE);
  title_.set_hexpand(true);
  setUpText(time_, {"caption", "dim-label"});
  time_.set_wrap(false);
  time_.set_valign(Gtk::Align::BASELINE);
  firstLine_.set_valign(Gtk::Align::BASELINE);
  firstLine_.append(status_);
  firstLine_.append(title_);
  firstLine_.append(time_);

  setUpText(address_, {"address", "monospace", "dim-label"});
  setUpText(endpoint_, {"caption", "monospace", "dim-label"});
  column_.append(firstLine_);
  column_.append(address_);
  column_.append(endpoint_);
}

void DeviceRowView::show(const DeviceRowContent& content) {
  for (const char* c : {"status-pending", "status-success", "status-failure"}) status_.remove_css_class(c);
  if (content.status) {
    status_.set_from_icon_name(iconName(*content.status));
    status_.add_css_class(statusClass(*content.status));
    setAccessibleLabel(status_, statusDescription(*content.status));
    status_.set_visible(true);
  } else {
    status_.set_visible(false);
  }
  title_.set_text(content.title);
  // Formatting a time costs more than the rest of a row: only when it changes.
  if (time_.get_text().empty() || content.discoveredAt != shownTime_) {
    time_.set_text(shortTimeText(content.discoveredAt));
    shownTime_ = content.discoveredAt;
  }
  address_.set_text(content.address);
  endpoint_.set_visible(content.endpoint.has_value());
  endpoint_.set_text(content.endpoint.value_or(""));
  if (content.selected) {
    add_css_class("selected");
  } else {
    remove_css_class("selected");
  }
  // The row's name for assistive technology: what a user would call the device.
  setAccessibleLabel(*this, content.title);
  setAccessibleSelected(*this, content.selected);
}

}  // namespace tarn
