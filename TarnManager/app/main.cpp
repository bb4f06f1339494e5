#include <malloc.h>

#include <cstdio>

#include <gtk/gtk.h>

#include "TarnManager/app/StartBanner.h"
#include "TarnManager/app/TarnManagerApp.h"

int main(int argc, char** argv) {
  // Two malloc arenas rather than glibc's eight per core: the server's connection threads
  // free memory that other threads allocated, and with an arena each that freed memory
  // stayed resident after a load. Measured with 1000 devices and a minute of "/api/devices",
  // resident memory grew by a tenth with the default and by under 2 % with two arenas, at
  // the same request rate.
  mallopt(M_ARENA_MAX, 2);
  tarn::logStartBanner();
  // Checked before the application exists: GTK itself would end the process on its own
  // terms at the application's first step.
  if (!gtk_init_check()) {
    std::fputs(
        "tarn-manager: cannot open a display; tarn-discover runs discovery and the local server without a "
        "window\n",
        stderr);
    return 1;
  }
  auto app = tarn::TarnManagerApp::create();
  const int status = app->run(argc, argv);
  return app->startFailed() ? 1 : status;
}
