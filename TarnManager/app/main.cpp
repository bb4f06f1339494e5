#include "TarnManager/app/StartBanner.h"

int main() {
  tarn::logStartBanner();
  return 0;
}
