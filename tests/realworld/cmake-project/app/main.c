/*
 * Prints the greeting and twice(21), which is 42, then returns 0.
 */
#include <stdio.h>
#include "greet.h"
int main(void) { printf("%s %d\n", greeting(), twice(21)); return 0; }
