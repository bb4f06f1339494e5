#include <cstdio>

#include <gtk/gtk.h>

#include "TarnManager/app/StartBanner.h"
#include "TarnManager/app/TarnManagerApp.h"

int main(int argc, char** argv) {
  tarn::logStartBanner();
  // Checked before the application exists: GTK itself would end the process on its own
  // terms at the application's first step.
  if (!gtk_init_check()) {
    std::fputs("tarn-manager: cannot open a display; tarn-discover runs discovery and the local server without a "
               "window\n",
               stderr);
    return 1;
  }
  auto app = tarn::TarnManagerApp::create();
  const int status = app->run(argc, argv);
  return app->startFailed() ? 1 : status;
}
