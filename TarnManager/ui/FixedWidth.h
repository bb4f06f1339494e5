#pragma once

#include <gtkmm/widget.h>

namespace tarn {

// Holds one child whose width is flexible up to `cap` pixels: it asks for exactly `cap`
// as its natural width (never less than the child's minimum), however wide or narrow the
// child's own texts would make it. A Gtk::Box cannot do this itself: it measures through
// its layout manager.
class WidthCap : public Gtk::Widget {
 public:
  WidthCap(Gtk::Widget& child, int cap);
  ~WidthCap() override;

 protected:
  Gtk::SizeRequestMode get_request_mode_vfunc() const override;
  void measure_vfunc(Gtk::Orientation orientation, int forSize, int& minimum, int& natural, int& minimumBaseline,
                     int& naturalBaseline) const override;
  void size_allocate_vfunc(int width, int height, int baseline) override;

 private:
  Gtk::Widget& child_;
  int cap_;
};

}  // namespace tarn
