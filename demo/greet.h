/* Greeting shown by the demo program. */
#pragma once

void greet(const char *who);
