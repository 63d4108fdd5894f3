// The platform layer: jobserver, output-sync lock and anonymous temporary
// files.
#pragma once

#include "makeint.h"

enum js_type { js_none = 0, js_pipe, js_fifo };

// Jobserver (posixos.cc).  A token is one byte in a pipe or named fifo; each
// make also holds one implicit free token that is never written.

// Nonzero while a jobserver is in use (created or joined).
unsigned int jobserver_enabled();
// Create a jobserver preloaded with `job_slots` tokens; `style` is "fifo",
// "pipe" or null (null prefers a fifo).  Returns 1; setup failures are fatal.
unsigned int jobserver_setup(int job_slots, const char *style);
// Join the jobserver named by a --jobserver-auth string; 0 when unusable.
unsigned int jobserver_parse_auth(const char *auth);
// The --jobserver-auth value for children, newly allocated.
char *jobserver_get_auth();
// The MAKEFLAGS text that disables the jobserver for non-recursive commands,
// or null when they may keep the real auth (fifo style).
const char *jobserver_get_invalid_auth();
// Close every jobserver descriptor; the creator also removes its fifo.
void jobserver_clear();
// Write one token back; a failure is fatal when `is_fatal`, else reported.
void jobserver_release(int is_fatal);
// Take back every token left, clear the jobserver, and return the count.
unsigned int jobserver_acquire_all();
// From the SIGCHLD handler.
void jobserver_signal();
// Around the start of a command: make the pipe inheritable for a recursive
// make, and private again afterwards.
void jobserver_pre_child(int recursive);
void jobserver_post_child(int recursive);
// Before waiting for a token.
void jobserver_pre_acquire();
// Wait for a token and take it: 1, or 0 when interrupted by a signal (a
// child ended) or, with `timeout`, after one second without a token.
unsigned int jobserver_acquire(int timeout);
// Take a token if one is there at once: 1, else 0.
unsigned int jobserver_take_if_there();

// Descriptor flags: clear or set close-on-exec; clear or set O_NONBLOCK.
void fd_inherit(int fd);
void fd_noinherit(int fd);
void set_blocking(int fd, int blocking);
// The wait relies on pselect's signal mask, so no extra descriptor is
// needed; always succeeds (0).
int make_job_rfd();

// Output-sync lock (posixos.cc): an exclusive record lock on a temporary
// file shared by every make of one recursive run.

// Nonzero while this process holds a lock file open.
unsigned int osync_enabled();
// Create the lock file (top of the run); this process removes it at the end.
void osync_setup();
// "fnm:" and the lock file's name, newly allocated; null without a lock.
char *osync_get_mutex();
// Open the lock named by a --sync-mutex string; 0 when malformed.  A lock
// file that cannot be opened is fatal.
unsigned int osync_parse_mutex(const char *mutex);
// Close the lock; its creator also removes the file.
void osync_clear();
// Take the lock, waiting for it; 1 on success (or without a lock), 0 on
// failure.
unsigned int osync_acquire();
void osync_release();

// Anonymous temporary file descriptor, or -1.
int os_anontmp();
// Believe again that the kernel's anonymous temporary files work (tests).
void os_anontmp_reset();
