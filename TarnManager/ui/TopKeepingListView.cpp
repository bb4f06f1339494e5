#include "TopKeepingListView.h"

#include <giomm/listmodel.h>
#include <gtkmm/adjustment.h>

#include <utility>

namespace tarn {

TopKeepingListView::TopKeepingListView() {
  property_model().signal_changed().connect(sigc::mem_fun(*this, &TopKeepingListView::watchModel));
}

TopKeepingListView::~TopKeepingListView() { itemsChanged_.disconnect(); }

void TopKeepingListView::watchModel() {
  itemsChanged_.disconnect();
  if (auto model = std::dynamic_pointer_cast<Gio::ListModel>(get_model())) {
    itemsChanged_ = model->signal_items_changed().connect(
        [this](guint, guint, guint) { itemsChangedSinceLayout_ = true; });
  }
  itemsChangedSinceLayout_ = true;
}

void TopKeepingListView::size_allocate_vfunc(int width, int height, int baseline) {
  // The scroll position as the last layout and the user's scrolling since left it. The
  // list moves it during layout only to keep its anchor row in place (after insertions or
  // removals above it) or to bring a focused row into view (the user's keyboard).
  const auto scroll = get_vadjustment();
  const bool wasAtTop = !scroll || scroll->get_value() <= scroll->get_lower();
  Gtk::ListView::size_allocate_vfunc(width, height, baseline);
  const bool itemsChanged = std::exchange(itemsChangedSinceLayout_, false);
  if (wasAtTop && itemsChanged && scroll && scroll->get_value() > scroll->get_lower()) {
    // Back to the top, laid out again at once so that no frame shows the moved rows.
    scroll->set_value(scroll->get_lower());
    Gtk::ListView::size_allocate_vfunc(width, height, baseline);
  }
}

}  // namespace tarn
