// Prerequisite shuffling.
#include "makeint.h"
#include "dep.h"

void shuffle_set_mode(const char *) {}
const char *shuffle_get_mode() { return nullptr; }
void shuffle_deps_recursive(struct dep *) {}
