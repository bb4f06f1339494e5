#pragma once

#include <string>

#include <gtk/gtk.h>
#include <gtkmm/widget.h>

namespace tarn {

// The name assistive technology reads for a widget whose own text does not say it (an
// icon, a button drawn as a card).
inline void setAccessibleLabel(Gtk::Widget& widget, const std::string& label) {
  gtk_accessible_update_property(GTK_ACCESSIBLE(widget.gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL, label.c_str(), -1);
}

inline void setAccessibleSelected(Gtk::Widget& widget, bool selected) {
  gtk_accessible_update_state(GTK_ACCESSIBLE(widget.gobj()), GTK_ACCESSIBLE_STATE_SELECTED, selected ? TRUE : FALSE,
                              -1);
}

}  // namespace tarn
