/*
 * Doubles an int; the product must fit, since signed overflow is undefined.
 */
#include "greet.h"
int twice(int x) { return 2 * x; }
