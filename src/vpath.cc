// Search paths: VPATH, GPATH and vpath directives.  Directives are kept;
// searching arrives with the search-path work.
#include "makeint.h"

void build_vpath_lists() {}

void construct_vpath_list(char *, char *) {}

const char *vpath_search(const char *, uintmax_t *, unsigned int *,
                         unsigned int *)
{
  return nullptr;
}

int gpath_search(const char *, size_t) { return 0; }

void print_vpath_data_base() {}
