/*
 * Builds the add-device dialog and hands its input to the registry. The constructor lays out a
 * title, a three-row grid and a button bar. It then sends every way of confirming (Return in
 * either entry, or Add) to addEntry, and every way of leaving (Cancel, Escape, or the close
 * button) to dismiss. inputChanged keeps Add sensitive only while canAdd accepts the hostname and
 * port text. addEntry still asks tarn::addEntry, and the dialog stays open when that refuses.
 * dismiss hides the window and fires onDismissed_ at most once.
 */
#include "AddManualEntrySheet.h"

#include <gtkmm/eventcontrollerkey.h>
#include <gtkmm/shortcutcontroller.h>
#include <gtkmm/stringlist.h>

#include "TarnManager/ui/Accessibility.h"
#include "TarnManager/ui/ManualEntryInput.h"
#include "platform/foundation/LocalizedText.h"

namespace tarn {
namespace {

// The titles follow the order of allTransportProtocols, so the picker's selected index maps back
// to the same protocol in addEntry.
std::vector<Glib::ustring> transportTitles() {
  std::vector<Glib::ustring> titles;
  for (const auto proto : allTransportProtocols) {
    std::string title(rawValue(proto));
    // The cast to unsigned char keeps bytes above 127 out of the negative range, which
    // std::toupper does not accept.
    for (auto& c : title) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    titles.emplace_back(title);
  }
  return titles;
}

void setUpRow(Gtk::Grid& grid, int row, Gtk::Label& label, const char* text, Gtk::Widget& control) {
  label.set_text(localizedString(text));
  label.set_xalign(0);
  control.set_hexpand(true);
  // The control has no label of its own (the picker's is hidden): the row's names it.
  setAccessibleLabel(control, label.get_text());
  grid.attach(label, 0, row);
  grid.attach(control, 1, row);
}

}  // namespace

AddManualEntrySheet::AddManualEntrySheet(Gtk::Window* parent, std::shared_ptr<MDNSServiceDiscovery> registry,
                                         std::function<void()> onDismissed)
    : registry_(std::move(registry)), onDismissed_(std::move(onDismissed)), proto_(transportTitles()) {
  set_title(localizedString("Add Device"));
  set_modal(true);
  if (parent) set_transient_for(*parent);
  set_resizable(false);
  set_hide_on_close(false);
  add_css_class("entry-sheet-window");

  column_.add_css_class("entry-sheet");
  column_.set_size_request(320, -1);
  title_.set_text(localizedString("Add Device"));
  title_.add_css_class("title-3");
  title_.set_xalign(0);
  column_.append(title_);

  rows_.set_row_spacing(12);
  rows_.set_column_spacing(12);
  hostname_.set_placeholder_text(localizedString("e.g. 192.168.1.100"));
  port_.set_placeholder_text(localizedString("e.g. 65000"));
  port_.set_text("65000");
  setUpRow(rows_, 0, hostnameLabel_, "Hostname", hostname_);
  setUpRow(rows_, 1, portLabel_, "Port", port_);
  setUpRow(rows_, 2, protoLabel_, "Protocol", proto_);
  proto_.set_selected(0);  // TCP, the first transport
  column_.append(rows_);

  cancel_.set_label(localizedString("Cancel"));
  add_.set_label(localizedString("Add"));
  add_.add_css_class("suggested-action");
  spacer_.set_hexpand(true);
  buttons_.set_valign(Gtk::Align::CENTER);
  buttons_.append(cancel_);
  buttons_.append(spacer_);
  buttons_.append(add_);
  column_.append(buttons_);
  set_child(column_);

  hostname_.signal_changed().connect(sigc::mem_fun(*this, &AddManualEntrySheet::inputChanged));
  port_.signal_changed().connect(sigc::mem_fun(*this, &AddManualEntrySheet::inputChanged));
  hostname_.signal_activate().connect(sigc::mem_fun(*this, &AddManualEntrySheet::addEntry));
  port_.signal_activate().connect(sigc::mem_fun(*this, &AddManualEntrySheet::addEntry));
  add_.signal_clicked().connect(sigc::mem_fun(*this, &AddManualEntrySheet::addEntry));
  cancel_.signal_clicked().connect(sigc::mem_fun(*this, &AddManualEntrySheet::dismiss));

  // A plain window has no Escape binding of its own.
  auto shortcuts = Gtk::ShortcutController::create();
  // With MANAGED scope the window, acting as shortcut manager, handles the shortcut, so Escape
  // works wherever focus is inside the dialog.
  shortcuts->set_scope(Gtk::ShortcutScope::MANAGED);
  shortcuts->add_shortcut(
      Gtk::Shortcut::create(Gtk::KeyvalTrigger::create(GDK_KEY_Escape),
                            Gtk::CallbackAction::create([this](Gtk::Widget&, const Glib::VariantBase&) {
                              dismiss();
                              return true;
                            })));
  add_controller(shortcuts);
  // This handler runs before the default one (false as the last argument) and returns true, so the
  // close button never closes the window by itself. dismiss hides it and leaves destroying it to
  // the owner.
  signal_close_request().connect(
      [this] {
        dismiss();
        return true;
      },
      false);
  // Sets Add's first state from the preset port "65000" and the empty hostname, so Add starts
  // insensitive until a hostname is typed.
  inputChanged();
}

void AddManualEntrySheet::inputChanged() {
  add_.set_sensitive(canAdd(hostname_.get_text().raw(), port_.get_text().raw()));
}

void AddManualEntrySheet::addEntry() {
  // An index past the list, such as GTK_INVALID_LIST_POSITION when nothing is selected, is clamped
  // to the last protocol instead of making at() throw.
  const auto proto =
      allTransportProtocols.at(std::min<std::size_t>(proto_.get_selected(), allTransportProtocols.size() - 1));
  // When the registry refuses the entry, the dialog stays open with the typed text, so the user
  // can correct it.
  if (!tarn::addEntry(*registry_, hostname_.get_text().raw(), port_.get_text().raw(), proto)) return;
  dismiss();
}

void AddManualEntrySheet::dismiss() {
  // A second path to dismissal, for example a close request after Cancel, finds the callback
  // already gone and does nothing.
  if (!onDismissed_) return;
  set_visible(false);
  // The callback is taken out and cleared before it is called, because the owner may destroy this
  // window inside it. A moved-from std::function is not guaranteed empty, hence the explicit
  // nullptr.
  auto dismissed = std::move(onDismissed_);
  onDismissed_ = nullptr;
  dismissed();
}

}  // namespace tarn
