/*
 * Logs the three-line banner that opens the program's log.
 */
#include "StartBanner.h"

#include "platform/runtime/Log.h"

namespace tarn {

void logStartBanner() {
  logLine("========================================");
  logLine("🟢🟢🟢 APP IS STARTING 🟢🟢🟢");
  logLine("========================================");
}

}  // namespace tarn
