/*
 * Registers the compiled-in resources once per process. Then it adds their style sheet at
 * application priority and their icon directory to the display's icon theme.
 */
#include "Styles.h"

#include <gtkmm/cssprovider.h>
#include <gtkmm/icontheme.h>
#include <gtkmm/stylecontext.h>

extern "C" void tarn_ui_register_resource(void);

namespace tarn {
namespace {
constexpr const char* resourcePrefix = "/com/tarnManager/TarnManager";
}

void installStyles(const Glib::RefPtr<Gdk::Display>& display) {
  // The function-local static runs the registration only on the first call, whatever display later
  // calls bring.
  static const bool registered = [] {
    tarn_ui_register_resource();
    return true;
  }();
  (void)registered;
  auto provider = Gtk::CssProvider::create();
  provider->load_from_resource(std::string(resourcePrefix) + "/style.css");
  Gtk::StyleContext::add_provider_for_display(display, provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  Gtk::IconTheme::get_for_display(display)->add_resource_path(std::string(resourcePrefix) + "/icons");
}

}  // namespace tarn
