// Prerequisite chains, goal lists and parsed name lists.
#pragma once

#include "makeint.h"
#include "hash.h"

// Flags of an entry of the makefile list (read_all_makefiles).
enum : unsigned char {
  rm_no_default_goal = 0x01,
  rm_included = 0x02,
  rm_dontcare = 0x04,
  rm_no_tilde = 0x08,
};

// The common head of nameseq, dep and goaldep.
// The fields after 'next' that a dep and a goaldep share, so that a goaldep
// chain can be walked wherever a dep chain is read.
#define DEP_FIELDS                                                             \
  const char *name;                                                            \
  struct file *file;                                                           \
  unsigned int flags : 8;                                                      \
  unsigned int changed : 1;                                                    \
  unsigned int ignore_mtime : 1;                                               \
  unsigned int staticpattern : 1;                                              \
  unsigned int need_2nd_expansion : 1;                                         \
  unsigned int ignore_automatic_vars : 1;                                      \
  unsigned int is_explicit : 1;                                                \
  unsigned int wait_here : 1;                                                  \
  unsigned int has_stem : 1

// One name of a parsed list.
struct nameseq {
  struct nameseq *next;
  const char *name;
};

// One prerequisite.
struct dep {
  struct dep *next;
  DEP_FIELDS;
};

// A goal or a makefile read: a dep followed by the error and location.
struct goaldep {
  struct goaldep *next;
  DEP_FIELDS;
  int error;
  struct floc floc;
};

// The element visited in place of d in a shuffled list, or null for d
// itself.  Few runs shuffle, so the links live in an address map
// (shuffle.cc) instead of a field of every prerequisite.
extern struct ptr_map shuffle_links;
inline struct dep *dep_shuf(const struct dep *d)
{
  return shuffle_links.fill == 0 ? nullptr
                                 : (struct dep *)ptr_map_get(&shuffle_links, d);
}
// The element to visit at the position of d.
inline struct dep *dep_visited(struct dep *d)
{
  struct dep *s = dep_shuf(d);
  return s != nullptr ? s : d;
}
void set_dep_shuf(const struct dep *d, struct dep *visit);

// The stem that the secondary expansion of a prerequisite of a static
// pattern rule gives to $*, or null.  Only prerequisites awaiting that
// expansion have one, and few do, so the stems are kept apart (file.cc).
const char *dep_stem_of(const struct dep *d);
inline const char *dep_stem(const struct dep *d)
{
  return d->has_stem ? dep_stem_of(d) : nullptr;
}
void set_dep_stem(struct dep *d, const char *stem);

// The display name of a prerequisite.
const char *dep_name(const struct dep *d);

// The small records made in great numbers while reading (nameseq, dep,
// goaldep, the elements of parsed lists, the file table's records) are
// allocated and released only through these (nameseq.cc): a record of
// size bytes, zero-filled; and its release (null is ignored).
void *alloc_seq_record(size_t size);
void free_seq_record(void *record);

#define alloc_seq_elt(_t) ((_t *)alloc_seq_record(sizeof(_t)))
#define alloc_ns() alloc_seq_elt(struct nameseq)
#define alloc_dep() alloc_seq_elt(struct dep)
#define alloc_goaldep() alloc_seq_elt(struct goaldep)
#define free_ns(_n) free_seq_record(_n)
#define free_dep(_d) free_ns(_d)
#define free_goaldep(_g) free_dep(_g)
#define free_dep_chain(_d) free_ns_chain((struct nameseq *)(_d))
#define free_goal_chain(_g) free_ns_chain((struct nameseq *)(_g))

struct dep *copy_dep_chain(const struct dep *d);
void free_ns_chain(struct nameseq *n);
