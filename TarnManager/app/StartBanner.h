#pragma once

namespace tarn {

// The first lines the program logs.
void logStartBanner();

}  // namespace tarn
