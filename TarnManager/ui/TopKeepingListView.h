#pragma once

#include <gtkmm/listview.h>

namespace tarn {

// A list view in a scrolled window that stays at the top of its rows while the user has
// not scrolled away from there, whatever is inserted or removed. A plain list view keeps
// the row that is on screen in place instead, so rows arriving above it would push the
// first rows out of sight though nobody scrolled. Once the user has scrolled down, what
// they look at is kept, as before.
class TopKeepingListView : public Gtk::ListView {
 public:
  TopKeepingListView();
  ~TopKeepingListView() override;

 protected:
  void size_allocate_vfunc(int width, int height, int baseline) override;

 private:
  void watchModel();

  sigc::connection itemsChanged_;
  bool itemsChangedSinceLayout_ = false;
};

}  // namespace tarn
