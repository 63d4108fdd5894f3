// Prerequisite shuffling: visiting goals and prerequisites in a permuted
// order to expose missing dependency declarations.  The lists themselves
// never change; each element's shuffle link names the element to visit in
// its place.
#include "makeint.h"
#include "dep.h"
#include "filedef.h"

#include <strings.h>

enum shuffle_mode { sm_none = 0, sm_random = 1, sm_reverse = 2, sm_identity = 3 };

typedef void (*shuffler_fn)(struct dep **a, size_t n);

static struct {
  enum shuffle_mode mode;
  uint32_t seed;
  shuffler_fn shuffler;
  char strval[22 + 1];
} config = {sm_none, 0, nullptr, ""};

static void random_shuffle_array(struct dep **a, size_t n)
{
  for (size_t i = 0; i < n; ++i) {
    // A draw for every position keeps the sequence independent of the
    // contents, so a seed reproduces the same permutation.
    size_t j = make_rand() % n;
    if (i != j) {
      struct dep *t = a[i];
      a[i] = a[j];
      a[j] = t;
    }
  }
}

static void reverse_shuffle_array(struct dep **a, size_t n)
{
  for (size_t i = 0; i < n / 2; ++i) {
    struct dep *t = a[i];
    a[i] = a[n - 1 - i];
    a[n - 1 - i] = t;
  }
}

static void identity_shuffle_array(struct dep **, size_t) {}

struct ptr_map shuffle_links;

void set_dep_shuf(const struct dep *d, struct dep *visit)
{
  if (visit != nullptr || dep_shuf(d) != nullptr)
    ptr_map_put(&shuffle_links, d, visit);
}

void shuffle_reset()
{
  ptr_map_clear(&shuffle_links);
  config.mode = sm_none;
  config.seed = 0;
  config.shuffler = nullptr;
  config.strval[0] = '\0';
}

void shuffle_set_mode(const char *cmdarg)
{
  if (strcasecmp(cmdarg, "reverse") == 0) {
    config.mode = sm_reverse;
    config.shuffler = reverse_shuffle_array;
    strcpy(config.strval, "reverse");
    return;
  }
  if (strcasecmp(cmdarg, "identity") == 0) {
    config.mode = sm_identity;
    config.shuffler = identity_shuffle_array;
    strcpy(config.strval, "identity");
    return;
  }
  if (strcasecmp(cmdarg, "none") == 0) {
    config.mode = sm_none;
    config.shuffler = nullptr;
    config.strval[0] = '\0';
    return;
  }

  if (strcasecmp(cmdarg, "random") == 0)
    config.seed = make_rand();
  else {
    const char *err;
    config.seed = make_toui(cmdarg, &err);
    if (err != nullptr)
      OSS(fatal, NILF, _("invalid shuffle mode: %s: '%s'"), err, cmdarg);
  }
  // The seed itself is passed on, so a child make permutes the same way.
  config.mode = sm_random;
  config.shuffler = random_shuffle_array;
  snprintf(config.strval, sizeof config.strval, "%u", config.seed);
}

const char *shuffle_get_mode()
{
  return config.strval[0] == '\0' ? nullptr : config.strval;
}

// Set the shuffle links of one list from a permutation of its elements.
static void shuffle_deps(struct dep *deps)
{
  size_t n = 0;
  for (struct dep *d = deps; d != nullptr; d = d->next) {
    // The order around a .WAIT is significant.
    if (d->wait_here)
      return;
    ++n;
  }
  if (n == 0)
    return;

  struct dep **a = (struct dep **)xmalloc(n * sizeof *a);
  size_t i = 0;
  for (struct dep *d = deps; d != nullptr; d = d->next)
    a[i++] = d;
  config.shuffler(a, n);
  i = 0;
  for (struct dep *d = deps; d != nullptr; d = d->next)
    set_dep_shuf(d, a[i++]);
  free(a);
}

static void shuffle_file_deps_recursive(struct file *f)
{
  if (f == nullptr || f->was_shuffled)
    return;
  f->was_shuffled = 1;
  shuffle_deps(f->deps);
  for (struct dep *d = f->deps; d != nullptr; d = d->next)
    shuffle_file_deps_recursive(d->file);
}

void shuffle_deps_recursive(struct dep *deps)
{
  if (config.mode == sm_none || not_parallel)
    return;

  // Every call starts from the same point of the random sequence.
  if (config.mode == sm_random)
    make_seed(config.seed);

  shuffle_deps(deps);
  for (struct dep *d = deps; d != nullptr; d = d->next)
    shuffle_file_deps_recursive(d->file);
}
