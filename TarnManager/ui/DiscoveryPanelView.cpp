/*
 * Builds the sidebar card: a header, a list view over a store of DeviceRowItem with an empty-state
 * label beside it in a stack, and add and remove buttons. update rebuilds the row contents from
 * the registry and reuses items by id, so a bound row redraws only when its content changes. It
 * then splices only the changed middle of the store. The factory ties each row widget to its item
 * with a RowBinding stored on the widget, and unbind releases it. The add button keeps at most one
 * AddManualEntrySheet, which is freed on the idle loop after it dismisses.
 */
#include "DiscoveryPanelView.h"

#include <glibmm/main.h>
#include <gtkmm/listitem.h>
#include <gtkmm/noselection.h>
#include <gtkmm/signallistitemfactory.h>

#include "TarnManager/ui/Accessibility.h"
#include "TarnManager/ui/ContentView.h"
#include "TarnManager/ui/Styles.h"
#include "platform/foundation/LocalizedText.h"

namespace tarn {
namespace {

// What a row widget keeps while it is bound to an item.
struct RowBinding {
  // This strong reference keeps the item alive while the row is bound, so the handlers' weak
  // references can always lock during that time.
  Glib::RefPtr<DeviceRowItem> item;
  sigc::connection changed;
  sigc::connection clicked;
};

// The width a row's texts get: the list's (the card's width inside its padding and border)
// inside the row's own padding and border.
constexpr int rowTextWidth = ContentView::sidebarWidth - 2 * (16 + 1) - 2 * (10 + 1);

// One more owner of an item that the panel already holds.
Glib::RefPtr<DeviceRowItem> referenceTo(DeviceRowItem* item) {
  // make_refptr_for_instance adopts one GObject reference and drops it with its last copy. Taking
  // a reference first gives a separate owner instead of taking over the panel's.
  item->reference();
  return Glib::make_refptr_for_instance(item);
}

}  // namespace

DiscoveryPanelView::DiscoveryPanelView(std::shared_ptr<MDNSServiceDiscovery> registry, SelectHandler onSelectDevice)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 12),
      registry_(std::move(registry)),
      onSelectDevice_(std::move(onSelectDevice)),
      store_(Gio::ListStore<DeviceRowItem>::create()) {
  add_css_class("discovery-card");
  set_hexpand(false);

  caption_.set_text(localizedString("Tarn Discovery"));
  caption_.add_css_class("caption");
  caption_.add_css_class("dim-label");
  caption_.add_css_class("header-caption");
  caption_.set_xalign(0);
  heading_.set_text(localizedString("Devices discovered"));
  heading_.add_css_class("title-2");
  heading_.set_xalign(0);
  heading_.set_hexpand(true);
  heading_.set_wrap(true);
  symbol_.set_from_icon_name(bonjourIcon);
  symbol_.set_pixel_size(22);
  setAccessibleLabel(symbol_, "Bonjour");
  titleLine_.set_valign(Gtk::Align::CENTER);
  titleLine_.append(heading_);
  titleLine_.append(symbol_);
  header_.append(caption_);
  header_.append(titleLine_);
  append(header_);

  empty_.set_text(localizedString("No devices discovered yet."));
  empty_.add_css_class("caption");
  empty_.add_css_class("dim-label");
  empty_.add_css_class("empty-state");
  empty_.set_xalign(0);
  empty_.set_wrap(true);
  empty_.set_valign(Gtk::Align::START);
  setUpFactory();
  list_.set_model(Gtk::NoSelection::create(store_));
  scroller_.set_child(list_);
  scroller_.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  listArea_.add(empty_, "empty");
  listArea_.add(scroller_, "list");
  listArea_.set_vexpand(true);
  // The list starts on the empty label; update switches to the list once there are rows.
  listArea_.set_visible_child("empty");
  append(listArea_);

  append(divider_);

  add_.set_icon_name("list-add-symbolic");
  remove_.set_icon_name("list-remove-symbolic");
  setAccessibleLabel(add_, localizedString("Add Device"));
  setAccessibleLabel(remove_, localizedString("Remove Device"));
  add_.set_tooltip_text(localizedString("Add Device"));
  remove_.set_tooltip_text(localizedString("Remove Device"));
  // Remove stays disabled until update finds that the selected id belongs to a manual entry.
  remove_.set_sensitive(false);
  actions_.add_css_class("action-bar");
  actions_.set_halign(Gtk::Align::START);
  actions_.append(add_);
  actions_.append(remove_);
  append(actions_);

  add_.signal_clicked().connect(sigc::mem_fun(*this, &DiscoveryPanelView::presentAddEntry));
  remove_.signal_clicked().connect(sigc::mem_fun(*this, &DiscoveryPanelView::removeSelected));
}

DiscoveryPanelView::~DiscoveryPanelView() = default;

void DiscoveryPanelView::setUpFactory() {
  auto factory = Gtk::SignalListItemFactory::create();
  factory->signal_setup().connect([](const Glib::RefPtr<Gtk::ListItem>& listItem) {
    // The list's own activation and selection are off. A click arrives through the row button, and
    // the selected look comes from the content's flag.
    listItem->set_activatable(false);
    listItem->set_selectable(false);
    listItem->set_child(*Gtk::make_managed<DeviceRowView>(rowTextWidth));
  });
  factory->signal_bind().connect([this](const Glib::RefPtr<Gtk::ListItem>& listItem) {
    auto* view = dynamic_cast<DeviceRowView*>(listItem->get_child());
    auto item = std::dynamic_pointer_cast<DeviceRowItem>(listItem->get_item());
    if (view == nullptr || !item) return;
    // The binding lives on the heap and is owned by the widget's data slot. Replacing or clearing
    // the slot runs the destroy function below, and so does a second bind without an unbind.
    auto* binding = new RowBinding{item, {}, {}};
    // The handler is stored in the item's own signal, so it captures the item weakly; a strong
    // capture would make the item keep itself alive.
    binding->changed = item->changed.connect([view, weak = std::weak_ptr<DeviceRowItem>(item)] {
      if (auto i = weak.lock()) view->show(i->content());
    });
    binding->clicked = view->signal_clicked().connect([this, weak = std::weak_ptr<DeviceRowItem>(item)] {
      // The record the row was built from, as it is now.
      if (auto i = weak.lock(); i && onSelectDevice_) onSelectDevice_(i->record());
    });
    view->set_data("tarn-row-binding", binding, [](void* data) {
      auto* b = static_cast<RowBinding*>(data);
      b->changed.disconnect();
      b->clicked.disconnect();
      delete b;
    });
    // Draws now, because changed fires only on later content changes.
    view->show(item->content());
  });
  factory->signal_unbind().connect([](const Glib::RefPtr<Gtk::ListItem>& listItem) {
    // Clearing the slot runs the destroy function, which disconnects both handlers and lets go of
    // the item, so a recycled widget stops answering its old item.
    if (auto* view = listItem->get_child()) view->set_data("tarn-row-binding", nullptr);
  });
  list_.set_factory(factory);
}

void DiscoveryPanelView::update(const std::optional<std::string>& selectedDeviceID) {
  // Kept so that removeSelected acts on the same selection the remove button's state was computed
  // from.
  selectedDeviceID_ = selectedDeviceID;
  auto devices = registry_->allDevices();
  // Computed before devices are moved out, element by element, in the loop below.
  remove_.set_sensitive(selectedManualEntry(devices, selectedDeviceID).has_value());
  auto rows = deviceRows(*registry_, devices, selectedDeviceID);

  // Items are kept by id, so a row whose device stays listed is updated, not rebuilt.
  std::vector<DeviceRowItem*> items;
  items.reserve(rows.size());
  std::vector<Glib::RefPtr<DeviceRowItem>> created;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (auto it = itemsByID_.find(rows[i].id); it != itemsByID_.end()) {
      // rows[i] and devices[i] describe the same record, because deviceRows keeps the order of
      // devices.
      it->second->update(std::move(rows[i]), std::move(devices[i]));
      items.push_back(it->second.get());
    } else {
      created.push_back(DeviceRowItem::create(std::move(rows[i]), std::move(devices[i])));
      items.push_back(created.back().get());
    }
  }

  // Only the stretch between the unchanged head and tail of the list is replaced. `shown_`
  // mirrors the store, which nothing else changes, so comparing needs no calls into it.
  const std::size_t oldCount = shown_.size();
  const std::size_t newCount = items.size();
  std::size_t head = 0;
  while (head < oldCount && head < newCount && shown_[head] == items[head]) ++head;
  std::size_t tail = 0;
  // Tail is bounded by what is left after head, so the two never count the same element twice.
  while (tail < oldCount - head && tail < newCount - head &&
         shown_[oldCount - 1 - tail] == items[newCount - 1 - tail]) {
    ++tail;
  }
  // When the sequence is unchanged, the store and the id map stay as they are; items updated above
  // have already announced any change.
  if (head != oldCount || head != newCount) {
    std::vector<Glib::RefPtr<DeviceRowItem>> middle;
    middle.reserve(newCount - head - tail);
    for (std::size_t i = head; i < newCount - tail; ++i) {
      middle.push_back(referenceTo(items[i]));
    }
    // The old items stay alive (in itemsByID_) until the store has let go of them.
    store_->splice(static_cast<guint>(head), static_cast<guint>(oldCount - head - tail), middle);
    shown_ = items;
    std::unordered_map<std::string, Glib::RefPtr<DeviceRowItem>> byID;
    byID.reserve(newCount);
    for (auto* item : items) {
      // The map is rebuilt from the new list, so items whose id is no longer listed lose their
      // last panel owner here, after the splice.
      byID.emplace(item->content().id, referenceTo(item));
    }
    itemsByID_ = std::move(byID);
  }

  // The stack shows the empty label whenever the registry lists no devices.
  listArea_.set_visible_child(items.empty() ? "empty" : "list");
}

void DiscoveryPanelView::removeSelected() {
  // The selection itself stays. The registry's announcement of the removal leads to a refresh,
  // which then disables the button.
  removeSelectedManualEntry(*registry_, selectedDeviceID_);
}

void DiscoveryPanelView::presentAddEntry() {
  // Only one sheet at a time: a second click brings the open sheet to the front.
  if (sheet_) {
    sheet_->present();
    return;
  }
  // get_root may be null or not a window. The cast then yields nullptr, and the sheet opens with
  // no transient parent.
  auto* window = dynamic_cast<Gtk::Window*>(get_root());
  sheet_ = std::make_unique<AddManualEntrySheet>(window, registry_, [this] { sheetDismissed(); });
  sheet_->present();
}

void DiscoveryPanelView::sheetDismissed() {
  // The dialog is still running the handler that dismissed it: let it go once that returns.
  Glib::signal_idle().connect_once([sheet = std::shared_ptr<AddManualEntrySheet>(std::move(sheet_))] {});
}

}  // namespace tarn
