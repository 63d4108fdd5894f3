// Names in makefile text: the unquoting scanners, '~' expansion, and the
// parser of file-name lists that rules, directives and functions share.
#pragma once

#include <cstddef>

// Past the bracket that balances the opening bracket at p[0] (or the end
// of the text).
char *skip_reference(char *p);
// The characters of the classes in map but the terminating null, as a set
// for strcspn, which scans far faster than a test of each character; null
// when a loop over the characters must do (the classes are not filled in).
const char *stop_chars(int map);
// First unquoted character of the classes in map (removing the quoting
// backslashes), or null.
char *find_map_unquote(char *string, int map);
// First unquoted character stop (removing the quoting backslashes), or null.
char *find_char_unquote(char *string, int stop);
// First unquoted '%' of pattern, unquoting in place, or null.
char *find_percent(char *pattern);
// First unquoted '%' of an interned text, or null; *string becomes the
// interned unquoted text when there was quoting to remove.
const char *find_percent_cached(const char **string);
// The home directory of "~" or "~user" followed by the rest of name, newly
// allocated, or null when it is unknown.
char *tilde_expand(const char *name);

// parse_file_seq flags
enum : int {
  parsefs_nostrip = 0x0001, // keep a leading "./"
  parsefs_noar = 0x0002,    // no archive(member) grouping
  parsefs_noglob = 0x0004,  // no wild-card expansion
  parsefs_exists = 0x0008,  // keep only names that exist, wild card or not
  parsefs_nocache = 0x0010, // names newly allocated, not interned
  parsefs_oneword = 0x0020, // the whole text is one name
  parsefs_wait = 0x0040,    // a .WAIT word marks the element after it
  parsefs_bind = 0x0080,    // dep elements bound to files at once
};

// The names of the text at *stringp up to a stop character of stopmap, as
// a chain of zero-filled elements of size bytes (prefix put in front of
// each name); *stringp is left at the stop character.
void *parse_file_seq(char **stringp, size_t size, int stopmap,
                     const char *prefix, int flags);

#define PARSE_FILE_SEQ(_s, _t, _c, _p, _f)                                     \
  (_t *)parse_file_seq((_s), sizeof(_t), (_c), (_p), (_f))
#define PARSE_SIMPLE_SEQ(_s, _t)                                               \
  (_t *)parse_file_seq((_s), sizeof(_t), stop_nul, nullptr, 0)
