// Searching for a program along a search path.
#pragma once

#include <cstddef>

// Locate PROGNAME.  A name containing '/' is not searched: it is joined to
// DIRECTORY (when given and the name is relative) and checked.  Otherwise each
// entry of PATH (':'-separated, an empty entry meaning ".") is tried; a
// relative entry is taken relative to DIRECTORY when given.  A candidate is
// accepted when it is executable for the effective user and is not a
// directory.  A program found through "." is returned as "./PROGNAME".
// With OPTIMIZE_FOR_EXEC a name containing '/' is returned unchecked.
// The result is PROGNAME itself or a newly allocated string; null with errno
// set (the last error other than ENOENT, else ENOENT) when nothing is found.
const char *find_in_given_path(const char *progname, const char *path,
                               const char *directory, bool optimize_for_exec);
// find_in_given_path for a PROGNAME without '/', no DIRECTORY, not for exec;
// *TRIED is the number of PATH entries looked at, the last of them the one
// the program was found in.
const char *find_in_path_counting(const char *progname, const char *path,
                                  size_t *tried);
