/* Interface offered to objects loaded with the load directive. */
#ifndef ZEBMAKE_H
#define ZEBMAKE_H

/* The version of the make this interface comes with.  An object can check
   at compile time that it is built against the interface it was written
   for, e.g. #if ZEBMAKE_VERSION_MAJOR != 5 ... #error ... #endif. */
#define ZEBMAKE_VERSION_MAJOR 5
#define ZEBMAKE_VERSION_MINOR 0

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  const char *filenm;
  unsigned long lineno;
} zbk_floc;

/* A function added with zbk_add_function: called with its name, the number
   of arguments and the arguments; returns its result allocated with
   zbk_alloc (the make frees it), or null for an empty result. */
typedef char *(*zbk_func_ptr)(const char *nm, unsigned int argc, char **argv);

/* The setup function of an object, called when the object is loaded: it
   receives the location of the load directive and returns nonzero for
   success, 0 for failure.  Its symbol is the one named in the directive as
   object(symbol), or else the leading letters, digits and underscores of the
   object's file name followed by "_zbk_setup". */
typedef int (*zbk_setup_ptr)(const zbk_floc *floc);

/* Pass the arguments to the function unexpanded. */
#define ZBK_FUNC_NOEXPAND 0x01
#define ZBK_FUNC_DEFAULT 0x00

/* Allocate len bytes; never returns null. */
void *zbk_alloc(unsigned int len);
/* Release memory from zbk_alloc or zbk_expand. */
void zbk_free(char *str);
/* Evaluate buffer as makefile text; floc may be null. */
void zbk_eval(const char *buffer, const zbk_floc *floc);
/* The expansion of str, to be released with zbk_free. */
char *zbk_expand(const char *str);
/* Register func as the make function name taking min_args to max_args
   arguments (max_args 0: no limit); flags is ZBK_FUNC_DEFAULT or
   ZBK_FUNC_NOEXPAND.  Bad names or counts end the run. */
void zbk_add_function(const char *name, zbk_func_ptr func,
                      unsigned int min_args, unsigned int max_args,
                      unsigned int flags);

#ifdef __cplusplus
}
#endif

#endif
