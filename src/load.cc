// Loadable objects: the load directive's work (opening an object and calling
// its setup function), unloading before a rebuild, and the functions that the
// program exports to loaded objects.
#include "makeint.h"
#include "main.h"
#include "debug.h"
#include "filedef.h"
#include "function.h"
#include "variable.h"
#include "zebmake.h"

#include <dlfcn.h>

// The setup function of an object: given the location of the load
// directive, nonzero for success.
typedef int (*load_func_t)(const struct floc *flocp);

// One successful dlopen, newest first.
struct load_list {
  struct load_list *next;
  char *name;
  void *dlp;
};

static struct load_list *loaded_syms = nullptr;
static void *global_dl = nullptr;

static void *load_object(const struct floc *flocp, int noerror,
                         const char *name, const char *symname)
{
  if (global_dl == nullptr) {
    global_dl = dlopen(nullptr, RTLD_NOW | RTLD_GLOBAL);
    if (global_dl == nullptr) {
      const char *err = dlerror();
      OS(fatal, flocp, _("Failed to open global symbol table: %s"), err);
    }
  }

  // The object, or another that defines the same symbol, is already there.
  void *symp = dlsym(global_dl, symname);
  if (symp != nullptr)
    return symp;
  (void)dlerror();

  // The object may consult any part of the locale.
  complete_locale();
  void *dlp = nullptr;
  // A bare name is looked for in the current directory first, then along
  // the system's library search.
  if (strchr(name, '/') == nullptr) {
    char *local = (char *)xmalloc(strlen(name) + 3);
    strcpy(local, "./");
    strcpy(local + 2, name);
    dlp = dlopen(local, RTLD_LAZY | RTLD_GLOBAL);
    free(local);
  }
  if (dlp == nullptr)
    dlp = dlopen(name, RTLD_LAZY | RTLD_GLOBAL);
  if (dlp == nullptr) {
    const char *err = dlerror();
    if (!noerror)
      OS(error, flocp, "%s", err);
    else
      DB(db_basic, ("%s\n", err));
    return nullptr;
  }

  DB(db_verbose, (_("Loaded shared object %s\n"), name));

  symp = dlsym(dlp, symname);
  if (symp == nullptr) {
    const char *err = dlerror();
    OSSS(fatal, flocp, _("Failed to load symbol %s from %s: %s"), symname,
         name, err ? err : "");
  }

  struct load_list *entry = (struct load_list *)xmalloc(sizeof *entry);
  entry->next = loaded_syms;
  entry->name = xstrdup(name);
  entry->dlp = dlp;
  loaded_syms = entry;
  return symp;
}

// The setup symbol an object provides by default: the leading letters,
// digits and underscores of its file name, then "_zbk_setup".
static char *default_symbol(const char *objname)
{
  const char *base = strrchr(objname, '/');
  base = base ? base + 1 : objname;
  const char *e = base;
  while (*e == '_' || (*e >= 'a' && *e <= 'z') || (*e >= 'A' && *e <= 'Z') ||
         (*e >= '0' && *e <= '9'))
    ++e;
  static const char suffix[] = "_zbk_setup";
  size_t len = (size_t)(e - base);
  char *sym = (char *)xmalloc(len + sizeof suffix);
  memcpy(sym, base, len);
  memcpy(sym + len, suffix, sizeof suffix);
  return sym;
}

int load_file(const struct floc *flocp, struct file *file, int noerror)
{
  const char *written = file->name;
  size_t namelen = strlen(written);
  char *symname = nullptr;

  // "object(symbol)" names the setup symbol explicitly.
  const char *open = strchr(written, '(');
  if (open != nullptr) {
    const char *close = strchr(open, ')');
    if (close != nullptr && close[1] == '\0') {
      if (close == open + 1)
        OS(fatal, flocp, _("Empty symbol name for load: %s"), written);
      symname = xstrndup(open + 1, (size_t)(close - open - 1));
      namelen = (size_t)(open - written);
    }
  }
  const char *ldname = strcache_add_len(written, namelen);
  file->name = ldname;

  struct file *f = lookup_file(ldname);
  if (f != nullptr && f->loaded) {
    free(symname);
    return -1;
  }

  if (symname == nullptr)
    symname = default_symbol(ldname);

  DB(db_verbose, (_("Loading symbol %s from %s\n"), symname, ldname));

  load_func_t setup = (load_func_t)load_object(flocp, noerror, ldname, symname);
  free(symname);
  if (setup == nullptr)
    return 0;

  int r = setup(flocp);
  dir_foreign_code_ran();
  if (r != 0)
    do_variable_definition(flocp, ".LOADED", ldname, o_file, f_append_value, 0);
  return r;
}

int unload_file(const char *name)
{
  struct load_list *d = loaded_syms;
  while (d != nullptr && (d->dlp == nullptr || strcmp(d->name, name) != 0))
    d = d->next;
  if (d == nullptr)
    return 0;

  DB(db_verbose, (_("Unloading shared object %s\n"), name));
  int rc = dlclose(d->dlp);
  dir_foreign_code_ran();
  if (rc != 0) {
    perror_with_name("dlclose: ", d->name);
    return rc;
  }
  d->dlp = nullptr;
  return 0;
}

// ---------------------------------------------------------------------------
// The interface offered to loaded objects.

void *zbk_alloc(unsigned int len) { return xmalloc(len); }

void zbk_free(char *str) { free(str); }

void zbk_eval(const char *buffer, const zbk_floc *floc)
{
  struct floc fl;
  if (floc != nullptr) {
    fl.filenm = floc->filenm;
    fl.lineno = floc->lineno;
    fl.offset = 0;
  }

  // An object may call this from inside an expansion (a function it
  // registered), so the expansion in progress keeps its buffer.
  char *pbuf;
  size_t plen;
  install_variable_buffer(&pbuf, &plen);
  char *copy = xstrdup(buffer);
  eval_buffer(copy, floc != nullptr ? &fl : nullptr);
  free(copy);
  restore_variable_buffer(pbuf, plen);
}

char *zbk_expand(const char *str)
{
  return allocated_variable_expand_for_file(str, nullptr);
}

void zbk_add_function(const char *name, zbk_func_ptr func,
                      unsigned int min_args, unsigned int max_args,
                      unsigned int flags)
{
  define_new_function(reading_file, name, min_args, max_args, flags, func);
}
