/*
 * Wraps one child widget and reports the cap as its natural width, or the child's minimum when
 * that is larger. It measures heights for a width no wider than the cap, and gives the child its
 * whole allocation. The child is parented here and unparented on destruction.
 */
#include "WidthCap.h"

#include <algorithm>

namespace tarn {

WidthCap::WidthCap(Gtk::Widget& child, int cap) : child_(child), cap_(cap) { child_.set_parent(*this); }

WidthCap::~WidthCap() { child_.unparent(); }

Gtk::SizeRequestMode WidthCap::get_request_mode_vfunc() const { return child_.get_request_mode(); }

void WidthCap::measure_vfunc(Gtk::Orientation orientation, int forSize, int& minimum, int& natural,
                             int& minimumBaseline, int& naturalBaseline) const {
  // Heights are measured for the width the child will really get.
  if (orientation == Gtk::Orientation::VERTICAL && forSize > cap_) forSize = cap_;
  child_.measure(orientation, forSize, minimum, natural, minimumBaseline, naturalBaseline);
  // The child's own natural width is ignored. With a cap of 400, a minimum of 250 gives a natural
  // width of 400, and a minimum of 500 gives 500.
  if (orientation == Gtk::Orientation::HORIZONTAL) natural = std::max(minimum, cap_);
}

void WidthCap::size_allocate_vfunc(int width, int height, int baseline) {
  child_.size_allocate(Gtk::Allocation(0, 0, width, height), baseline);
}

}  // namespace tarn
