// Joining a directory, a file name and a suffix into one path.
#pragma once

// A new string "DIRECTORY/FILENAME SUFFIX" (no separator is added when
// DIRECTORY is "." or already ends in '/'; "." alone yields FILENAME SUFFIX).
// SUFFIX may be null.  Returns null with errno set when memory runs out.
char *concatenated_filename(const char *directory, const char *filename,
                            const char *suffix);
