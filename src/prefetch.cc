// Modification times taken ahead of the update, in parallel (see prefetch.h).
// The results live in one flat open-addressed table keyed by the address
// of the interned name; the threads only read the names and write the
// slots of the chunks they claim, and the table is touched by nobody else
// until they are joined.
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
#include <atomic>

namespace {

struct ahead_slot {
  const char *name; // null: an empty slot
  int64_t sec;
  int32_t nsec;
  enum mtime_ahead state;
};

// At most this many threads: beyond it the stats of one directory contend
// in the kernel and the start of the threads outweighs the gain.
constexpr unsigned int max_threads = 8;
// Names a thread should have at least to be worth starting.
constexpr size_t names_per_thread = 1000;
// Slots a thread claims at a time.
constexpr size_t chunk_slots = 256;

struct ahead_slot *table;
size_t table_bits;   // the table has 1 << table_bits slots
size_t table_kept;   // slots holding a result not yet taken
unsigned long taken_epoch; // dir_epoch() when the results were taken

inline size_t slot_of(const char *name)
{
  uint64_t p = (uint64_t)(uintptr_t)name;
  return (size_t)((p * 0x9E3779B97F4A7C15ull) >> (64 - table_bits));
}

struct ahead_work {
  std::atomic<size_t> next_chunk;
  size_t chunks;
  std::atomic<size_t> kept;
};

void stat_slot(struct ahead_slot *s)
{
  struct stat st;
  int r;
  EINTRLOOP(r, fstatat(AT_FDCWD, s->name, &st, 0));
  if (r == 0) {
    s->sec = st.st_mtim.tv_sec;
    s->nsec = (int32_t)st.st_mtim.tv_nsec;
    s->state = ahead_present;
  } else if (errno == ENOENT || errno == ENOTDIR)
    s->state = ahead_missing;
  // Any other error is left to the walk, which reports it.
}

void run_chunks(struct ahead_work *w)
{
  size_t size = (size_t)1 << table_bits;
  size_t kept = 0;
  for (;;) {
    size_t c = w->next_chunk.fetch_add(1, std::memory_order_relaxed);
    if (c >= w->chunks)
      break;
    size_t end = (c + 1) * chunk_slots < size ? (c + 1) * chunk_slots : size;
    for (size_t i = c * chunk_slots; i < end; ++i)
      if (table[i].name != nullptr) {
        stat_slot(&table[i]);
        kept += table[i].state != ahead_none;
      }
  }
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

} // namespace

unsigned int mtime_ahead_names(const char *const *names, size_t count,
                               unsigned int threads)
{
  mtime_ahead_drop();
  if (count == 0)
    return 0;
  table_bits = 1;
  while (((size_t)1 << table_bits) < 2 * count)
    ++table_bits;
  size_t size = (size_t)1 << table_bits;
  table = (struct ahead_slot *)xcalloc(size * sizeof *table);
  size_t mask = size - 1;
  for (size_t n = 0; n < count; ++n) {
    size_t i = slot_of(names[n]);
    while (table[i].name != nullptr && table[i].name != names[n])
      i = (i + 1) & mask;
    table[i].name = names[n];
  }
  taken_epoch = dir_epoch();

  struct ahead_work w;
  w.next_chunk.store(0, std::memory_order_relaxed);
  w.chunks = (size + chunk_slots - 1) / chunk_slots;
  w.kept.store(0, std::memory_order_relaxed);

  // The threads start with every signal blocked, so that handlers run in
  // this thread only; its own mask is restored at once.
  pthread_t ids[max_threads];
  unsigned int started = 0;
  if (threads > max_threads)
    threads = max_threads;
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
  return started + 1;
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
  if (count >= ahead_threshold) {
    if (threads > count / names_per_thread)
      threads = (unsigned int)(count / names_per_thread);
    mtime_ahead_names(names, count, threads);
  }
  free(names);
}

enum mtime_ahead mtime_ahead_take(const char *name, time_t *sec, long *nsec)
{
  if (table == nullptr)
    return ahead_none;
  // A child running or ended, a function that wrote or ran something, or
  // foreign code may have changed any file since.
  if (children != nullptr || dir_epoch() != taken_epoch) {
    mtime_ahead_drop();
    return ahead_none;
  }
  size_t mask = ((size_t)1 << table_bits) - 1;
  for (size_t i = slot_of(name); table[i].name != nullptr; i = (i + 1) & mask) {
    if (table[i].name != name)
      continue;
    enum mtime_ahead state = table[i].state;
    if (state == ahead_none)
      return ahead_none;
    table[i].state = ahead_none;
    *sec = (time_t)table[i].sec;
    *nsec = table[i].nsec;
    if (--table_kept == 0)
      mtime_ahead_drop();
    return state;
  }
  return ahead_none;
}

size_t mtime_ahead_kept() { return table == nullptr ? 0 : table_kept; }

void mtime_ahead_drop()
{
  free(table);
  table = nullptr;
  table_bits = 0;
  table_kept = 0;
}
