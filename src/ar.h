// Archive files in the common "ar" format: the scanner and the member-level
// operations built on it.  The name-level entry points used by the rest of
// the program (ar_name, ar_parse_name, ar_member_date, ar_touch, ar_glob)
// are declared in makeint.h.
#pragma once

#include "makeint.h"

// Called for each member by ar_scan: the open archive, the member's name,
// whether that name came from the 16-byte header field (and so may be cut to
// 15 characters), the offsets of its header and data, its size, date, owner,
// group and mode, and the caller's argument.  Non-zero stops the scan.
typedef intmax_t (*ar_member_func_t)(int desc, const char *mem, int truncated,
                                     long int hdrpos, long int datapos,
                                     long int size, intmax_t date, int uid,
                                     int gid, unsigned int mode,
                                     const void *arg);

// Visit every member of archive: -1 when it cannot be opened, -2 when it is
// not a valid archive, 0 when every member was visited, else the first
// non-zero result of function.  Bad numeric header fields are fatal.
intmax_t ar_scan(const char *archive, ar_member_func_t function,
                 const void *arg);

// Whether the requested member name (compared on its last path component)
// matches the stored name mem; a truncated stored name matches on 15
// characters.
int ar_name_equal(const char *name, const char *mem, int truncated);

// Set the date of member memname of archive to the archive's modification
// time: 0 done, 1 no such member, -1/-2 from the scan, -3 system error
// (errno kept).
int ar_member_touch(const char *arname, const char *memname);
