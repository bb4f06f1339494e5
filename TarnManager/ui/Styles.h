#pragma once

#include <gdkmm/display.h>

namespace tarn {

// Loads the window's style sheet and the program's own symbolic icons for `display`.
void installStyles(const Glib::RefPtr<Gdk::Display>& display);

// The icon name of a symbol of the program's icon set, e.g. "tarn-circle-symbolic".
inline constexpr const char* circleIcon = "tarn-circle-symbolic";
inline constexpr const char* checkmarkCircleIcon = "tarn-checkmark-circle-symbolic";
inline constexpr const char* xCircleIcon = "tarn-x-circle-symbolic";
inline constexpr const char* bonjourIcon = "tarn-bonjour-symbolic";

}  // namespace tarn
