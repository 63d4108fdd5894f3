// The platform layer: jobserver, output-sync lock and anonymous temporary
// files.
#pragma once

#include "makeint.h"

enum js_type { js_none = 0, js_pipe, js_fifo };

// Jobserver (posixos.cc).
unsigned int jobserver_enabled();
unsigned int jobserver_setup(int job_slots, const char *style);
unsigned int jobserver_parse_auth(const char *auth);
char *jobserver_get_auth();
const char *jobserver_get_invalid_auth();
unsigned int jobserver_enabled();
void jobserver_clear();
void jobserver_release(int is_fatal);
unsigned int jobserver_acquire_all();
void jobserver_signal();
void jobserver_pre_child(int recursive);
void jobserver_post_child(int recursive);
void jobserver_pre_acquire();
unsigned int jobserver_acquire(int timeout);

// Output-sync lock (posixos.cc).
unsigned int osync_enabled();
void osync_setup();
char *osync_get_mutex();
unsigned int osync_parse_mutex(const char *mutex);
void osync_clear();
unsigned int osync_acquire();
void osync_release();

// Anonymous temporary file descriptor, or -1.
int os_anontmp();
// Believe again that the kernel's anonymous temporary files work (tests).
void os_anontmp_reset();
