/* Prints the demo's greeting. */
#include <stdio.h>

#include "greet.h"

void greet(const char *who)
{
  printf("Hello, %s: built by zebmake.\n", who);
}
