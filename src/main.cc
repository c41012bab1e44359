// tarnwick-setup: the graphical setup wizard. Takes no arguments.
#include "main_driver.h"

int main() { return tarnwick::wizardMain(); }
