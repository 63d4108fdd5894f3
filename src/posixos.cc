// Platform layer: jobserver, output-sync lock and anonymous temporary files.
// The jobserver and the lock arrive with their own work; until then a run
// never creates or joins one.
#include "makeint.h"
#include "os.h"

unsigned int jobserver_enabled() { return 0; }
unsigned int jobserver_setup(int, const char *) { return 0; }
unsigned int jobserver_parse_auth(const char *) { return 0; }
char *jobserver_get_auth() { return nullptr; }
const char *jobserver_get_invalid_auth() { return nullptr; }
void jobserver_clear() {}
void jobserver_release(int) {}
unsigned int jobserver_acquire_all() { return 0; }
void jobserver_signal() {}
void jobserver_pre_child(int) {}
void jobserver_post_child(int) {}
void jobserver_pre_acquire() {}
unsigned int jobserver_acquire(int) { return 0; }

unsigned int osync_enabled() { return 0; }
void osync_setup() {}
char *osync_get_mutex() { return nullptr; }
unsigned int osync_parse_mutex(const char *) { return 0; }
void osync_clear() {}
unsigned int osync_acquire() { return 1; }
void osync_release() {}
