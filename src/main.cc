// tarnwick-setup: the graphical setup wizard. Takes no arguments.
#include "main_driver.h"

int main() {
  // The driver ends every stage's unexpected errors through that stage's
  // dialog; what is left (a dialog that could not even be shown) ends the
  // run silently, as a run without a display does.
  try {
    return tarnwick::wizardMain();
  } catch (...) {
    return 0;
  }
}
