/*
 * Reports a fixed width across and the child's height at that width, and gives the child the whole
 * allocation. The child is parented on construction and unparented on destruction.
 */
#include "FixedWidth.h"

namespace tarn {

FixedWidth::FixedWidth(Gtk::Widget& child, int width) : child_(child), width_(width) {
  child_.set_parent(*this);
}

FixedWidth::~FixedWidth() {
  child_.unparent();
}

Gtk::SizeRequestMode FixedWidth::get_request_mode_vfunc() const {
  return child_.get_request_mode();
}

void FixedWidth::measure_vfunc(Gtk::Orientation orientation, int forSize, int& minimum, int& natural,
                               int& minimumBaseline, int& naturalBaseline) const {
  if (orientation == Gtk::Orientation::HORIZONTAL) {
    minimum = natural = width_;
    minimumBaseline = naturalBaseline = -1;
    return;
  }
  // Heights for the one width the child ever gets.
  (void)forSize;
  // forSize is ignored because allocation never gives the child any width but width_.
  child_.measure(orientation, width_, minimum, natural, minimumBaseline, naturalBaseline);
}

void FixedWidth::size_allocate_vfunc(int width, int height, int baseline) {
  child_.size_allocate(Gtk::Allocation(0, 0, width, height), baseline);
}

}  // namespace tarn
