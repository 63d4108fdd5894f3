/*
 * Defines greeting(), which returns GREETING, a name that greet.h does not declare.
 */
#include "greet.h"
#include "greeting.h"
const char *greeting(void) { return GREETING; }
