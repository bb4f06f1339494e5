#pragma once

#include <gtkmm/widget.h>

namespace tarn {

// Holds one child and gives it exactly `width` pixels across (the sidebar's width). The
// child is never measured across: its texts wrap to that width, and measuring wrapping
// text across (once for its smallest, once for its widest layout) would cost a layout of
// every row of a long list for a number that is thrown away.
class FixedWidth : public Gtk::Widget {
 public:
  FixedWidth(Gtk::Widget& child, int width);
  ~FixedWidth() override;

 protected:
  Gtk::SizeRequestMode get_request_mode_vfunc() const override;
  void measure_vfunc(Gtk::Orientation orientation, int forSize, int& minimum, int& natural, int& minimumBaseline,
                     int& naturalBaseline) const override;
  void size_allocate_vfunc(int width, int height, int baseline) override;

 private:
  Gtk::Widget& child_;
  int width_;
};

}  // namespace tarn
