// Searching for a program along a search path.
#include "findprog.h"
#include "concat-filename.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

// Whether the real and effective ids agree; they never change while the
// program runs.
static bool ids_agree()
{
  static int agree = -1;
  if (agree < 0)
    agree = getuid() == geteuid() && getgid() == getegid();
  return agree != 0;
}

// Whether FILE can be run: executable for the effective user and not a
// directory.  On failure errno tells why (a directory counts as EACCES).
// The file is looked at first (a missing one fails there, with the error
// the executable test would give); when the real and effective ids agree,
// the executable test for the effective user is the plain access test.
static bool runnable(const char *file)
{
  struct stat st;
  int r;
  do
    r = stat(file, &st);
  while (r < 0 && errno == EINTR);
  if (r != 0)
    return false;
  if ((ids_agree() ? access(file, X_OK) : eaccess(file, X_OK)) != 0)
    return false;
  if (S_ISDIR(st.st_mode)) {
    errno = EACCES;
    return false;
  }
  return true;
}

static const char *check_named(const char *progname, const char *directory,
                               bool optimize_for_exec)
{
  if (optimize_for_exec)
    return progname;
  char *joined = nullptr;
  const char *name = progname;
  if (directory != nullptr && progname[0] != '/') {
    joined = concatenated_filename(directory, progname, nullptr);
    if (joined == nullptr)
      return nullptr;
    name = joined;
  }
  if (!runnable(name)) {
    int e = errno;
    free(joined);
    errno = e;
    return nullptr;
  }
  if (joined != nullptr && strcmp(joined, progname) == 0) {
    free(joined);
    return progname;
  }
  return name;
}

// The search along path; *tried counts the entries looked at.
static const char *search_path(const char *progname, const char *path,
                               const char *directory, size_t *tried)
{
  if (path == nullptr)
    path = "";
  int failure = ENOENT;
  const char *p = path;
  *tried = 0;
  for (;;) {
    ++*tried;
    const char *colon = strchr(p, ':');
    size_t len = colon ? (size_t)(colon - p) : strlen(p);

    char *entry = (char *)malloc(len + 2);
    if (entry == nullptr)
      return nullptr;
    if (len == 0) {
      strcpy(entry, ".");
    } else {
      memcpy(entry, p, len);
      entry[len] = '\0';
    }
    if (directory != nullptr && entry[0] != '/') {
      char *rel = concatenated_filename(directory, entry, nullptr);
      free(entry);
      if (rel == nullptr)
        return nullptr;
      entry = rel;
    }

    char *candidate = concatenated_filename(entry, progname, nullptr);
    free(entry);
    if (candidate == nullptr)
      return nullptr;
    if (runnable(candidate)) {
      // A program found in the current directory is returned as "./NAME" so
      // that nobody searches for it along the path again.
      if (strcmp(candidate, progname) == 0) {
        char *dotted = concatenated_filename("./", progname, nullptr);
        free(candidate);
        return dotted;
      }
      return candidate;
    }
    if (errno != ENOENT)
      failure = errno;
    free(candidate);

    if (colon == nullptr)
      break;
    p = colon + 1;
  }
  errno = failure;
  return nullptr;
}

const char *find_in_given_path(const char *progname, const char *path,
                               const char *directory, bool optimize_for_exec)
{
  if (strchr(progname, '/') != nullptr)
    return check_named(progname, directory, optimize_for_exec);
  size_t tried;
  return search_path(progname, path, directory, &tried);
}

const char *find_in_path_counting(const char *progname, const char *path,
                                  size_t *tried)
{
  return search_path(progname, path, nullptr, tried);
}
