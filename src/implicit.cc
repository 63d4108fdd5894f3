// Implicit-rule search.  Pattern rules arrive later; no rule is found yet.
#include "makeint.h"
#include "filedef.h"

int try_implicit_rule(struct file *, unsigned int) { return 0; }
