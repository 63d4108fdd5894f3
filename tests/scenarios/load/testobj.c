/* A loadable object for the load scenarios.  Each setup function is chosen
   by a case with the object(symbol) form of the load directive, except
   testobj_zbk_setup, the symbol derived from the file name testobj.so. */
#include <locale.h>
#include <stdio.h>
#include <string.h>

#include "zebmake.h"

static char *dup_text(const char *s)
{
  size_t n = strlen(s);
  char *r = zbk_alloc((unsigned int)n + 1);
  memcpy(r, s, n + 1);
  return r;
}

/* $(greet a,b,...): "hello" followed by the arguments, with their count. */
static char *func_greet(const char *nm, unsigned int argc, char **argv)
{
  size_t len = strlen(nm) + 32;
  for (unsigned int i = 0; i < argc; ++i)
    len += strlen(argv[i]) + 1;
  char *r = zbk_alloc((unsigned int)len);
  int n = sprintf(r, "%s:%u", nm, argc);
  for (unsigned int i = 0; i < argc; ++i)
    n += sprintf(r + n, " [%s]", argv[i]);
  return r;
}

/* $(raw text): its argument as written, unexpanded. */
static char *func_raw(const char *nm, unsigned int argc, char **argv)
{
  (void)nm;
  (void)argc;
  return dup_text(argv[0]);
}

/* $(nothing): an empty result given as null. */
static char *func_nothing(const char *nm, unsigned int argc, char **argv)
{
  (void)nm;
  (void)argc;
  (void)argv;
  return NULL;
}

/* $(evaluate text): evaluates its argument as makefile text while the
   expansion of the calling line is in progress, and then expands a
   reference through zbk_expand. */
static char *func_evaluate(const char *nm, unsigned int argc, char **argv)
{
  (void)nm;
  (void)argc;
  zbk_eval(argv[0], NULL);
  char *v = zbk_expand("$(EVALUATED)");
  char *r = dup_text(v);
  zbk_free(v);
  return r;
}

int testobj_zbk_setup(const zbk_floc *floc)
{
  printf("setup testobj at %s:%lu\n", floc->filenm, floc->lineno);
  zbk_add_function("greet", func_greet, 0, 3, ZBK_FUNC_DEFAULT);
  zbk_add_function("raw", func_raw, 1, 1, ZBK_FUNC_NOEXPAND);
  zbk_add_function("nothing", func_nothing, 0, 0, ZBK_FUNC_DEFAULT);
  zbk_add_function("evaluate", func_evaluate, 1, 1, ZBK_FUNC_DEFAULT);
  zbk_floc here = {"testobj.c", 7};
  zbk_eval("FROM_SETUP := $(words a b c)", &here);
  return 1;
}

/* An alternative setup named explicitly: load testobj.so(init_temp). */
int init_temp(const zbk_floc *floc)
{
  (void)floc;
  char *v = zbk_expand("$(TEMP_PREFIX)-temp");
  zbk_floc here = {"init_temp", 1};
  char buf[256];
  snprintf(buf, sizeof buf, "TEMP_NAME := %s", v);
  zbk_free(v);
  zbk_eval(buf, &here);
  return 1;
}

/* A setup that fails. */
int setup_fails(const zbk_floc *floc)
{
  (void)floc;
  return 0;
}

/* Setups that register functions the make must refuse. */
int setup_dot_name(const zbk_floc *floc)
{
  (void)floc;
  zbk_add_function(".hidden", func_nothing, 0, 0, ZBK_FUNC_DEFAULT);
  return 1;
}

int setup_bad_max(const zbk_floc *floc)
{
  (void)floc;
  zbk_add_function("clash", func_nothing, 2, 1, ZBK_FUNC_DEFAULT);
  return 1;
}

/* A setup whose zbk_eval reports an error at the location it gives. */
int setup_eval_error(const zbk_floc *floc)
{
  (void)floc;
  zbk_floc here = {"plugin.mk", 42};
  zbk_eval("$(error from the object)", &here);
  return 1;
}

/* A setup that shows the whole locale the object finds in force. */
int setup_show_locale(const zbk_floc *floc)
{
  (void)floc;
  const char *all = setlocale(LC_ALL, NULL);
  printf("locale %s\n", all != NULL ? all : "(none)");
  return 1;
}
