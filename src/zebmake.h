/* Interface offered to objects loaded with the load directive. */
#ifndef ZEBMAKE_H
#define ZEBMAKE_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  const char *filenm;
  unsigned long lineno;
} zbk_floc;

typedef char *(*zbk_func_ptr)(const char *nm, unsigned int argc, char **argv);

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
/* Register func as the make function name taking min_args to max_args. */
void zbk_add_function(const char *name, zbk_func_ptr func,
                      unsigned int min_args, unsigned int max_args,
                      unsigned int flags);

#ifdef __cplusplus
}
#endif

#endif
