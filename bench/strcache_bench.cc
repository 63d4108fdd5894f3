// Interning benchmark: one million distinct file-like names are interned,
// then looked up again (by NUL-terminated copies and by slices of a longer
// text); prints nanoseconds per operation, heap bytes per distinct name, and
// the heap growth during the lookups, which must be zero.
#include "makeint.h"
#include "main.h"

#include <chrono>
#include <malloc.h>
#include <string>
#include <vector>

static const size_t count = 1000000;

static double ns_per_op(std::chrono::steady_clock::time_point t0, size_t ops)
{
  auto d = std::chrono::steady_clock::now() - t0;
  return (double)std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() /
         (double)ops;
}

// Heap in use, including the blocks the allocator maps on their own.
static size_t heap_in_use()
{
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

int main()
{
  initialize_stopchar_map();

  // All names in one block, each followed by a NUL, and the same names
  // followed by a '/' for the slice lookups.
  std::string text, sliced;
  std::vector<size_t> offsets;
  offsets.reserve(count);
  text.reserve(count * 28);
  sliced.reserve(count * 28);
  char name[64];
  for (size_t i = 0; i < count; i++) {
    int n = snprintf(name, sizeof name, "src/mod%03zu/file%06zu.o", i % 997, i);
    offsets.push_back(text.size());
    text.append(name, (size_t)n);
    text.push_back('\0');
    sliced.append(name, (size_t)n);
    sliced.push_back('/');
  }

  size_t heap0 = heap_in_use();
  strcache_reset();
  auto t0 = std::chrono::steady_clock::now();
  const char *first = nullptr;
  for (size_t i = 0; i < count; i++) {
    const char *p = strcache_add(text.data() + offsets[i]);
    if (i == 0)
      first = p;
  }
  double intern_ns = ns_per_op(t0, count);
  size_t heap1 = heap_in_use();

  t0 = std::chrono::steady_clock::now();
  size_t misses = 0;
  for (size_t i = 0; i < count; i++)
    misses += strcache_add(text.data() + offsets[i]) == nullptr;
  double lookup_ns = ns_per_op(t0, count);

  t0 = std::chrono::steady_clock::now();
  for (size_t i = 0; i < count; i++) {
    size_t len = (i + 1 < count ? offsets[i + 1] : text.size()) - offsets[i] - 1;
    misses += strcache_add_len(sliced.data() + offsets[i], len) == nullptr;
  }
  double slice_ns = ns_per_op(t0, count);
  size_t heap3 = heap_in_use();

  if (misses != 0 || strcache_add("src/mod000/file000000.o") != first) {
    fprintf(stderr, "strcache_bench: lookups did not find the interned names\n");
    return 1;
  }

  size_t text_bytes = text.size();
  printf("names: %zu distinct, %.1f bytes each with terminator\n", count,
         (double)text_bytes / (double)count);
  printf("intern new name:         %7.1f ns/op\n", intern_ns);
  printf("lookup existing name:    %7.1f ns/op\n", lookup_ns);
  printf("lookup existing slice:   %7.1f ns/op\n", slice_ns);
  printf("heap per distinct name:  %7.1f B (strings, buffers and table)\n",
         (double)(heap1 - heap0) / (double)count);
  long long growth = (long long)heap3 - (long long)heap1;
  printf("heap growth in lookups:  %lld B\n", growth);
  strcache_print_stats("#");
  putchar('\n');
  return growth == 0 ? 0 : 1;
}
