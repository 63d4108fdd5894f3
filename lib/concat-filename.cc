// Joining a directory, a file name and a suffix into one path.
#include "concat-filename.h"

#include <cstdlib>
#include <cstring>

char *concatenated_filename(const char *directory, const char *filename,
                            const char *suffix)
{
  size_t dlen = 0;
  bool sep = false;
  // "." contributes nothing, so a file found through it keeps its bare name.
  if (strcmp(directory, ".") != 0) {
    dlen = strlen(directory);
    sep = dlen > 0 && directory[dlen - 1] != '/';
  }
  size_t flen = strlen(filename);
  size_t slen = suffix ? strlen(suffix) : 0;

  char *result = (char *)malloc(dlen + sep + flen + slen + 1);
  if (result == nullptr)
    return nullptr;
  char *p = result;
  memcpy(p, directory, dlen);
  p += dlen;
  if (sep)
    *p++ = '/';
  memcpy(p, filename, flen);
  p += flen;
  if (slen)
    memcpy(p, suffix, slen);
  p[slen] = '\0';
  return result;
}
