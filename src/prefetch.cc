// Modification times taken ahead of the update, in parallel (see prefetch.h).
// The results live in one flat open-addressed table keyed by the address
// of the interned name, filled in before the threads start; the threads
// then only read the names and write the result words of the names they
// claim, and the table is touched by nobody else until they are joined.
// The names are handed out in the order of their addresses, which is the
// order they were read in, so that names of one directory come together
// and each thread stats them from a descriptor of that directory.
#include "prefetch.h"
#include "makeint.h"
#include "filedef.h"
#include "hash.h"
#include "job.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

// A result word: none, missing, or 1 + the seconds (below 2^33) shifted
// past the 30 bits of the nanoseconds.  A time outside that range is not
// kept: the walk stats the name itself and deals with it as always.
constexpr uint64_t word_none = 0;
constexpr uint64_t word_missing = ~(uint64_t)0;
constexpr int nsec_bits = 30;
constexpr uint64_t max_sec = (uint64_t)1 << 33;

struct ahead_slot {
  const char *name; // null: an empty slot
  uint64_t word;
};

// At most this many threads: beyond it the stats contend in the kernel
// and the start of the threads outweighs the gain.
constexpr unsigned int max_threads = 8;
// Names a thread should have at least to be worth starting.
constexpr size_t names_per_thread = 1000;
// Names a thread claims at a time.
constexpr size_t chunk_names = 128;

struct ahead_slot *table;
unsigned int table_bits;   // the table has 1 << table_bits slots
size_t table_kept;         // slots holding a result not yet taken
unsigned long taken_epoch; // dir_epoch() when the results were taken

inline size_t slot_of(const char *name)
{
  uint64_t p = (uint64_t)(uintptr_t)name;
  return (size_t)((p * 0x9E3779B97F4A7C15ull) >> (64 - table_bits));
}

inline struct ahead_slot *find_slot(const char *name)
{
  size_t mask = ((size_t)1 << table_bits) - 1;
  size_t i = slot_of(name);
  while (table[i].name != nullptr && table[i].name != name)
    i = (i + 1) & mask;
  return &table[i];
}

struct ahead_work {
  const char *const *names; // in the order they are handed out
  size_t count;
  std::atomic<size_t> next;
  std::atomic<size_t> kept;
};

// A descriptor of the directory a thread stats the last names in.
struct dir_at {
  int fd = -1; // -1: none open (or it could not be opened)
  char name[PATH_MAX];
  size_t len = 0;
  bool valid = false;
};

int stat_name(struct dir_at *d, const char *name, struct stat *st)
{
  const char *slash = strrchr(name, '/');
  size_t dlen = slash != nullptr ? (size_t)(slash - name) : 0;
  if (dlen == 0 || slash[1] == '\0' || dlen >= sizeof d->name)
    return fstatat(AT_FDCWD, name, st, 0);
  if (!d->valid || d->len != dlen || memcmp(d->name, name, dlen) != 0) {
    if (d->fd >= 0)
      close(d->fd);
    memcpy(d->name, name, dlen);
    d->name[dlen] = '\0';
    d->len = dlen;
    d->valid = true;
    EINTRLOOP(d->fd, open(d->name, O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  if (d->fd < 0)
    return fstatat(AT_FDCWD, name, st, 0);
  return fstatat(d->fd, slash + 1, st, 0);
}

uint64_t stat_word(struct dir_at *d, const char *name)
{
  struct stat st;
  int r;
  EINTRLOOP(r, stat_name(d, name, &st));
  if (r == 0) {
    if (st.st_mtim.tv_sec < 0 || (uint64_t)st.st_mtim.tv_sec >= max_sec)
      return word_none;
    return 1 + (((uint64_t)st.st_mtim.tv_sec << nsec_bits) |
                (uint64_t)st.st_mtim.tv_nsec);
  }
  // Any other error is left to the walk, which reports it.
  return errno == ENOENT || errno == ENOTDIR ? word_missing : word_none;
}

void run_chunks(struct ahead_work *w)
{
  struct dir_at d;
  size_t kept = 0;
  for (;;) {
    size_t from = w->next.fetch_add(chunk_names, std::memory_order_relaxed);
    if (from >= w->count)
      break;
    size_t to = std::min(from + chunk_names, w->count);
    for (size_t i = from; i < to; ++i) {
      uint64_t word = stat_word(&d, w->names[i]);
      find_slot(w->names[i])->word = word;
      kept += word != word_none;
    }
  }
  if (d.fd >= 0)
    close(d.fd);
  w->kept.fetch_add(kept, std::memory_order_relaxed);
}

void *ahead_thread(void *arg)
{
  run_chunks((struct ahead_work *)arg);
  return nullptr;
}

unsigned int online_threads()
{
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  if (cpus < 1)
    return 1;
  return cpus < (long)max_threads ? (unsigned int)cpus : max_threads;
}

// Sort the addresses in place (least significant digit first, 11 bits a
// pass, over the bits in which they differ).
void sort_addresses(const char **names, size_t count)
{
  uintptr_t lo = UINTPTR_MAX, hi = 0;
  for (size_t i = 0; i < count; ++i) {
    lo = std::min(lo, (uintptr_t)names[i]);
    hi = std::max(hi, (uintptr_t)names[i]);
  }
  uintptr_t span = hi - lo;
  if (span >> 44 != 0) {
    std::sort(names, names + count);
    return;
  }
  const char **tmp = (const char **)xmalloc(count * sizeof *tmp);
  const char **from = names, **to = tmp;
  for (unsigned int shift = 0; shift == 0 || (span >> shift) != 0; shift += 11) {
    size_t counts[2048] = {};
    for (size_t i = 0; i < count; ++i)
      ++counts[(((uintptr_t)from[i] - lo) >> shift) & 2047];
    size_t sum = 0;
    for (size_t &c : counts) {
      size_t n = c;
      c = sum;
      sum += n;
    }
    for (size_t i = 0; i < count; ++i)
      to[counts[(((uintptr_t)from[i] - lo) >> shift) & 2047]++] = from[i];
    std::swap(from, to);
  }
  if (from != names)
    memcpy(names, from, count * sizeof *names);
  free(tmp);
}

// Stat the names (with no repeats) entered in the table; returns the
// threads used.
unsigned int take_times(const char **names, size_t count, unsigned int threads)
{
  sort_addresses(names, count);
  taken_epoch = dir_epoch();

  struct ahead_work w;
  w.names = names;
  w.count = count;
  w.next.store(0, std::memory_order_relaxed);
  w.kept.store(0, std::memory_order_relaxed);

  // The threads start with every signal blocked, so that handlers run in
  // this thread only; its own mask is restored at once.
  pthread_t ids[max_threads];
  unsigned int started = 0;
  if (threads > 1) {
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    while (started + 1 < threads &&
           pthread_create(&ids[started], nullptr, ahead_thread, &w) == 0)
      ++started;
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  }
  run_chunks(&w);
  for (unsigned int t = 0; t < started; ++t)
    pthread_join(ids[t], nullptr);
  table_kept = w.kept.load(std::memory_order_relaxed);
  if (table_kept == 0)
    mtime_ahead_drop();
  else
    mtime_ahead_any = true;
  return started + 1;
}

// An empty table for up to count names, at most four fifths full: a
// name is found within a few slots, and the table is one pass over it.
void make_table(size_t count)
{
  mtime_ahead_drop();
  table_bits = 4;
  while (((size_t)1 << table_bits) < count + count / 4)
    ++table_bits;
  table = (struct ahead_slot *)xcalloc(((size_t)1 << table_bits) * sizeof *table);
}

// Enter name in the table; false if it was there already.
bool enter_name(const char *name)
{
  struct ahead_slot *s = find_slot(name);
  if (s->name != nullptr)
    return false;
  s->name = name;
  return true;
}

// Enter the names in a new table, dropping repeats from the array, and
// stat them; returns the threads used.
unsigned int enter_and_take(const char **names, size_t count, unsigned int threads)
{
  make_table(count);
  size_t n = 0;
  for (size_t i = 0; i < count; ++i)
    if (enter_name(names[i]))
      names[n++] = names[i];
  return take_times(names, n, threads);
}

} // namespace

bool mtime_ahead_any;

unsigned int mtime_ahead_names(const char *const *names, size_t count,
                               unsigned int threads)
{
  mtime_ahead_drop();
  if (count == 0)
    return 0;
  threads = std::min(std::max(threads, 1u), max_threads);
  const char **list = (const char **)xmalloc(count * sizeof *list);
  memcpy(list, names, count * sizeof *list);
  unsigned int used = enter_and_take(list, count, threads);
  free(list);
  return used;
}

void mtime_ahead_goals()
{
  mtime_ahead_drop();
  // With -L the walk follows links itself; -t writes files as it goes.
  if (check_symlink_flag || touch_flag || files.ht_fill < ahead_threshold)
    return;
  unsigned int threads = online_threads();
  if (threads < 2)
    return;

  // The records are read straight from the slots: a lookup would count in
  // the table's statistics.
  const char **names = (const char **)xmalloc(files.ht_fill * sizeof *names);
  size_t count = 0;
  void **end = files.ht_vec + files.ht_size;
  for (void **slot = files.ht_vec; slot < end && count < files.ht_fill; ++slot) {
    if (hash_vacant(*slot))
      continue;
    const struct file *f = (const struct file *)*slot;
    if (f->phony || f->last_mtime != mtime_unchecked || ar_name(f->name))
      continue;
    names[count++] = f->name;
  }
  if (count >= ahead_threshold)
    enter_and_take(names, count,
                   std::min(threads, (unsigned int)(count / names_per_thread)));
  free(names);
}

enum mtime_ahead mtime_ahead_take_kept(const char *name, time_t *sec,
                                       long *nsec)
{
  if (table == nullptr)
    return ahead_none;
  // A child running or ended, a function that wrote or ran something, or
  // foreign code may have changed any file since.
  if (children != nullptr || dir_epoch() != taken_epoch) {
    mtime_ahead_drop();
    return ahead_none;
  }
  struct ahead_slot *s = find_slot(name);
  uint64_t word = s->word;
  if (s->name == nullptr || word == word_none)
    return ahead_none;
  s->word = word_none;
  if (--table_kept == 0)
    mtime_ahead_drop();
  if (word == word_missing)
    return ahead_missing;
  *sec = (time_t)((word - 1) >> nsec_bits);
  *nsec = (long)((word - 1) & (((uint64_t)1 << nsec_bits) - 1));
  return ahead_present;
}

size_t mtime_ahead_kept() { return table == nullptr ? 0 : table_kept; }

void mtime_ahead_drop()
{
  free(table);
  table = nullptr;
  mtime_ahead_any = false;
  table_bits = 0;
  table_kept = 0;
}
