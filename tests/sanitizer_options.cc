// Default sanitizer options for the sanitizer build, compiled into every
// program of that build.  Built in rather than set in the environment, since
// scenario cases run the program in a clean environment and some of them
// look at what the environment holds.  Leak detection is on: interned
// strings, file records and recipes live until exit in tables that keep them
// reachable, and a record dropped while it may still be shared is marked
// with keep_until_exit.

extern "C" const char *__asan_default_options()
{
  return "detect_leaks=1:abort_on_error=0";
}
extern "C" const char *__ubsan_default_options()
{
  return "print_stacktrace=1:halt_on_error=1";
}
