// Directory cache: cached directory contents and impossible-file marks.
// Until the cache is built, these ask the file system directly.
#include "makeint.h"

#include <glob.h>
#include <string>

void hash_init_directories() {}

int dir_file_exists_p(const char *dirname, const char *filename)
{
  if (filename == nullptr || *filename == '\0')
    return 1;
  std::string path = (dirname && *dirname) ? std::string(dirname) + "/" + filename
                                           : std::string(filename);
  struct stat st;
  int r;
  do
    r = stat(path.c_str(), &st);
  while (r < 0 && errno == EINTR);
  return r == 0;
}

int file_exists_p(const char *name)
{
  struct stat st;
  int r;
  do
    r = stat(name, &st);
  while (r < 0 && errno == EINTR);
  return r == 0;
}

int file_impossible_p(const char *) { return 0; }

void file_impossible(const char *) {}

const char *dir_name(const char *dir) { return strcache_add(dir); }

void print_dir_data_base() {}

void dir_setup_glob(void *) {}
