// Modification times of a large graph taken ahead of the update.  The walk
// that updates the goals asks for the time of one file after another; on a
// graph of thousands of files these stats are most of a build that has
// nothing to do, and they are independent of each other.  Before the walk
// starts, a few threads stat the names of the file records, and the walk
// then takes each result instead of a stat of its own while nothing can
// have changed since: no child is running, none has ended, nothing has
// been written by a function and no foreign code has run.  The threads are
// joined before the walk starts, so no thread is alive when anything is
// started, and they run with every signal blocked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// What a stat taken ahead found.
enum mtime_ahead : unsigned char {
  ahead_none = 0, // nothing kept: the caller stats the name itself
  ahead_present,  // the name exists, with the time given
  ahead_missing,  // ENOENT or ENOTDIR
};

// Fewer file records than this are stat'd by the walk alone: starting
// threads costs more than it saves.
constexpr size_t ahead_threshold = 2000;

// Stat ahead the names of the file records the update is going to ask
// about, when there are at least ahead_threshold of them and the run may
// take such results (no -L, no -t).  Any earlier results are dropped.
void mtime_ahead_goals();

// Stat the count names given (interned: results are keyed by address) with
// at most threads threads (the caller's included); what mtime_ahead_goals
// does once it has the names.  Returns the threads used.
unsigned int mtime_ahead_names(const char *const *names, size_t count,
                               unsigned int threads);

// Whether any result is kept; read on every stat of the update, so that a
// run that took none pays nothing for asking.
extern bool mtime_ahead_any;

// The result kept for the interned name (in *sec and *nsec when present),
// taken once: a second question about the same name gets ahead_none.
// Every result is dropped, and ahead_none given, once anything may have
// changed since they were taken.
enum mtime_ahead mtime_ahead_take_kept(const char *name, time_t *sec,
                                       long *nsec);
inline enum mtime_ahead mtime_ahead_take(const char *name, time_t *sec,
                                         long *nsec)
{
  return mtime_ahead_any ? mtime_ahead_take_kept(name, sec, nsec) : ahead_none;
}

// Results still kept (for tests).
size_t mtime_ahead_kept();

// Drop every result.
void mtime_ahead_drop();
