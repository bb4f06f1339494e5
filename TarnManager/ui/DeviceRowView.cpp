#include "DeviceRowView.h"

#include <unordered_map>

#include "TarnManager/ui/Accessibility.h"
#include "TarnManager/ui/Styles.h"
#include "platform/foundation/DateText.h"
#include "platform/foundation/UTF8.h"

namespace tarn {
namespace {

void setUpText(Gtk::Label& label, std::initializer_list<const char*> classes) {
  label.set_wrap(true);
  label.set_wrap_mode(Pango::WrapMode::WORD_CHAR);
  // Row texts are shown as they are: a long word broken across lines gets no hyphen that
  // is not in the text.
  Pango::AttrList attributes;
  auto noHyphens = Pango::Attribute::create_attr_insert_hyphens(false);
  attributes.insert(noHyphens);
  label.set_attributes(attributes);
  label.set_xalign(0);
  label.set_halign(Gtk::Align::START);
  for (const char* c : classes) label.add_css_class(c);
}

// Shows `text` in a monospaced label of `width` pixels, wrapped only when it might not
// fit on one line. A wrapping label lays its text out several times at every measure, and
// a long list measures hundreds of rows, while most addresses fit: those are laid out once.
// Every byte counted as one character cell bounds the text's width from above (a wide
// character takes two cells and three or four bytes), so no unwrapped text overflows.
void setMonospacedText(Gtk::Label& label, const std::string& text, int width) {
  // Font metrics are costly (the font lays out a sample text): once per font.
  static std::unordered_map<std::string, int> cellWidths;
  auto context = label.get_pango_context();
  const auto font = context->get_font_description();
  auto [it, isNew] = cellWidths.try_emplace(font.to_string().raw(), 0);
  if (isNew) it->second = PANGO_PIXELS_CEIL(context->get_metrics(font).get_approximate_char_width());
  const int cellWidth = it->second;
  // A tab spans several cells: such a text is left to wrap.
  label.set_wrap(cellWidth <= 0 || text.find('\t') != std::string::npos ||
                 static_cast<long>(text.size()) * cellWidth > width);
  label.set_text(text);
}

// How a probe state looks: the icon, the style class that colours it, and what assistive
// technology reads for the icon alone.
struct StatusLook {
  const char* icon;
  const char* styleClass;
  const char* description;
};
constexpr StatusLook statusLooks[] = {
    {circleIcon, "status-pending", "pending"},           // StatusSymbol::circle
    {checkmarkCircleIcon, "status-success", "success"},  // StatusSymbol::checkmarkCircle
    {xCircleIcon, "status-failure", "failure"},          // StatusSymbol::xCircle
};
const StatusLook& lookOf(StatusSymbol symbol) {
  return statusLooks[static_cast<int>(symbol)];
}

}  // namespace

Glib::RefPtr<DeviceRowItem> DeviceRowItem::create(DeviceRowContent content, DiscoveredService record) {
  return Glib::make_refptr_for_instance(new DeviceRowItem(std::move(content), std::move(record)));
}

DeviceRowItem::DeviceRowItem(DeviceRowContent content, DiscoveredService record)
    : Glib::ObjectBase(typeid(DeviceRowItem)), content_(std::move(content)), record_(std::move(record)) {}

void DeviceRowItem::update(DeviceRowContent content, DiscoveredService record) {
  record_ = std::move(record);
  if (content == content_) return;
  content_ = std::move(content);
  changed.emit();
}

DeviceRowView::DeviceRowView(int textWidth) : textWidth_(textWidth) {
  add_css_class("device-row");
  add_css_class("flat");
  set_hexpand(true);
  set_child(column_);
  column_.set_halign(Gtk::Align::FILL);

  status_.set_valign(Gtk::Align::BASELINE);
  status_.set_pixel_size(16);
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
  for (const auto& look : statusLooks) status_.remove_css_class(look.styleClass);
  if (content.status) {
    const auto& look = lookOf(*content.status);
    status_.set_from_icon_name(look.icon);
    status_.add_css_class(look.styleClass);
    setAccessibleLabel(status_, look.description);
    status_.set_visible(true);
  } else {
    status_.set_visible(false);
  }
  // Formatting a time costs more than the rest of a row: only when it changes.
  if (time_.get_text().empty() || content.discoveredAt != shownTime_) {
    time_.set_text(shortTimeText(content.discoveredAt));
    shownTime_ = content.discoveredAt;
  }
  // Texts from the network may not be UTF-8, which GTK would refuse to show at all.
  // The title in its own (proportional) font has no cheap bound: it is laid out once here,
  // beside the time, to tell whether it fits.
  const std::string title = toValidUTF8(content.title);
  if (!titleLayout_) titleLayout_ = title_.create_pango_layout("");
  titleLayout_->set_text(title);
  int titleWidth = 0, timeWidth = 0, height = 0;
  titleLayout_->get_pixel_size(titleWidth, height);
  time_.get_layout()->get_pixel_size(timeWidth, height);
  const int spacing = firstLine_.get_spacing();
  const int iconWidth = content.status ? status_.get_pixel_size() + spacing : 0;
  title_.set_wrap(titleWidth > textWidth_ - iconWidth - spacing - timeWidth - 4);
  title_.set_text(title);
  setMonospacedText(address_, toValidUTF8(content.address), textWidth_);
  endpoint_.set_visible(content.endpoint.has_value());
  setMonospacedText(endpoint_, toValidUTF8(content.endpoint.value_or("")), textWidth_);
  if (content.selected) {
    add_css_class("selected");
  } else {
    remove_css_class("selected");
  }
  // The row's name for assistive technology: what a user would call the device.
  setAccessibleLabel(*this, title_.get_text());
  setAccessibleSelected(*this, content.selected);
}

}  // namespace tarn
