// Loadable objects: the load directive and the interface offered to them.
#include "makeint.h"
#include "filedef.h"
#include "zebmake.h"

int load_file(const struct floc *flocp, struct file *file, int noerror)
{
  if (!noerror)
    error(flocp, strlen(file->name), _("%s: loading objects is not supported yet"),
          file->name);
  return 0;
}

int unload_file(const char *) { return 0; }
