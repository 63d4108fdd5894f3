// Built-in functions: the table of function names, the dispatch of
// $(name args) calls, and the text, file-name, control, evaluation and shell
// functions themselves.  Every function appends its result to the shared
// expansion buffer, which may move when it grows: positions that must survive
// an append are kept as offsets.
#include "function.h"

#include <fcntl.h>

#include <algorithm>
#include <vector>

#include "debug.h"
#include "dep.h"
#include "job.h"
#include "nameseq.h"
#include "output.h"
#include "variable.h"

// Process id of the child that func_shell_base is waiting for, or 0 when there is none.
pid_t shell_function_pid = 0;
// Cleared when func_shell_base starts a child and set to 1 by shell_completed. The wait loop in
// func_shell_base ends on this flag, not on the end of the child's output.
int shell_function_completed;

// Holds the static built-in entries next to the heap entries from define_new_function. alloc_fn
// tells them apart, and only entries with that flag may be freed.
static struct hash_table function_table;

// Longest file name the path functions handle.
static constexpr size_t path_max = 4096;

// Callers must go on with the returned pointer and drop the old o, because the append may have
// moved the buffer.
static inline char *out(char *o, const char *text, size_t len)
{
  return variable_buffer_output(o, text, len);
}

static inline char *out_str(char *o, const char *text)
{
  return variable_buffer_output(o, text, strlen(text));
}

// Expand text (len bytes, or all of it with SIZE_MAX) straight into the
// output at o; returns the end of what was written.
static char *expand_into(char *o, const char *text, size_t len)
{
  // The expansion begins at the returned start, which need not equal o if the buffer moved. It is
  // NUL-terminated, so its length gives the new end.
  char *start = variable_expand_string(o, text, len);
  return start + strlen(start);
}

// Drop the separator written after the last word, if any word was written.
static inline char *drop_last_space(char *o, bool doneany)
{
  // Word functions write each word followed by a space, as in "a b ", and back up by one here.
  // With no word written, the character before o belongs to earlier output and must stay.
  return doneany ? o - 1 : o;
}

// The next word of *ptr, NUL-terminated in place; *ptr moves past it.
static char *next_word_inplace(char **ptr, size_t *lenp)
{
  // This writes into the text it scans, so it may be used only on arguments the caller is free to
  // destroy.
  size_t len;
  char *w = find_next_token((const char **)ptr, &len);
  if (w == nullptr)
    return nullptr;
  // Step over the separator only if there is one. At the end of the text, *ptr has to stay on the
  // NUL so that the next call finds no word.
  if (**ptr != '\0')
    *(*ptr)++ = '\0';
  if (lenp)
    *lenp = len;
  return w;
}

// Both pointers are inclusive: *endpp is the last character, not one past it. All-blank text ends
// with *begpp one beyond *endpp, which is how stripped recognizes an empty result.
void strip_whitespace(const char **begpp, const char **endpp)
{
  while (*begpp <= *endpp && is_space(**begpp))
    ++*begpp;
  while (*endpp >= *begpp && is_space(**endpp))
    --*endpp;
}

// Strip the whole of text; false when nothing is left.
static bool stripped(const char *text, const char **begp, size_t *lenp)
{
  size_t n = strlen(text);
  // An empty string has no last character, so text + n - 1 would point before its start. For " a b
  // ", n is 5, b stops at offset 1 and e at 3, which gives a length of 3.
  if (n == 0)
    return false;
  const char *b = text, *e = text + n - 1;
  strip_whitespace(&b, &e);
  if (b > e)
    return false;
  *begp = b;
  *lenp = (size_t)(e - b + 1);
  return true;
}

// Reads errno at the time of the call, so take the text before any other call can change errno.
static const char *error_text() { return strerror(errno); }

// ---------------------------------------------------------------------------
// Substitution and pattern matching.

char *subst_expand(char *o, const char *text, const char *subst,
                   const char *replace, size_t slen, size_t rlen, int by_word)
{
  const char *t = text;

  // An empty subst has no place to match, so the replacement is appended once after the whole
  // text: $(subst ,x,ab) gives "abx".
  if (slen == 0 && !by_word) {
    o = out_str(o, t);
    return rlen > 0 ? out(o, replace, rlen) : o;
  }

  do {
    const char *p;
    if (by_word && slen == 0) {
      // An empty word "occurs" at the end of each word; with no word left
      // there is no occurrence at all.
      const char *w = next_token(t);
      if (*w == '\0')
        return out_str(o, t);
      p = end_of_token(w);
    } else {
      p = strstr(t, subst);
      if (p == nullptr)
        return out_str(o, t);
    }

    if (p > t)
      o = out(o, t, (size_t)(p - t));

    // strstr also finds subst inside longer words, so by_word demands a boundary on both sides.
    // With "foo" in "foobar foo" the first hit is followed by 'b' and is copied unchanged, and the
    // second one counts. The left test compares with text, not t, because t can stand in the
    // middle of a word after a rejected hit.
    bool counts = !by_word || ((p == text || is_space(p[-1])) &&
                               (p[slen] == '\0' || is_space(p[slen])));
    if (!counts)
      o = out(o, subst, slen);
    else if (rlen > 0)
      o = out(o, replace, rlen);

    // Continue after the match in the source text, so a replacement is never scanned again:
    // $(subst a,aa,aba) gives "aabaa".
    t = p + slen;
  } while (*t != '\0');

  return o;
}

// Both percent pointers point just after the '%', or are null if there is none; pattern_matches
// instead takes a pointer to the '%' itself. Without a '%' in the pattern this becomes a
// whole-word substitution, which keeps the spacing of text. Otherwise the words are rewritten one
// by one with single spaces between them.
char *patsubst_expand_pat(char *o, const char *text, const char *pattern,
                          const char *replace, const char *pattern_percent,
                          const char *replace_percent)
{
  if (pattern_percent == nullptr)
    return subst_expand(o, text, pattern, replace, strlen(pattern),
                        strlen(replace), 1);

  // The -1 takes the '%' itself out of the prefix. For %.c, replacement %.o and the word "x.c",
  // pat_pre is 0 and pat_post is 2, so the stem is 3 - 0 - 2 = 1 character and the output is "x"
  // followed by ".o".
  size_t pat_pre = (size_t)(pattern_percent - 1 - pattern);
  size_t pat_post = strlen(pattern_percent);
  size_t rep_pre, rep_post;
  if (replace_percent) {
    rep_pre = (size_t)(replace_percent - 1 - replace);
    rep_post = strlen(replace_percent);
  } else {
    // Without a '%' the whole replacement is treated as the prefix, and the matched stem is
    // dropped.
    rep_pre = strlen(replace);
    rep_post = 0;
  }

  bool doneany = false;
  const char *t;
  size_t len;
  while ((t = find_next_token(&text, &len)) != nullptr) {
    // The length test must come first. It keeps both memcmp calls inside the word and stops prefix
    // and suffix from sharing characters: a%a does not match "a", since 1 < 2.
    bool fail = len < pat_pre + pat_post ||
                memcmp(t, pattern, pat_pre) != 0 ||
                memcmp(t + len - pat_post, pattern_percent, pat_post) != 0;
    if (fail)
      o = out(o, t, len);
    else {
      o = out(o, replace, rep_pre);
      if (replace_percent) {
        o = out(o, t + pat_pre, len - pat_pre - pat_post);
        o = out(o, replace_percent, rep_post);
      }
    }
    // A word replaced by nothing at all vanishes with its separator.
    if (fail || replace_percent || rep_pre > 0) {
      o = out(o, " ", 1);
      doneany = true;
    }
  }
  return drop_last_space(o, doneany);
}

char *patsubst_expand(char *o, const char *text, char *pattern, char *replace)
{
  // find_percent yields the position of the '%', while patsubst_expand_pat wants the position
  // after it. Null has to stay null, hence the tests below.
  char *pattern_percent = find_percent(pattern);
  char *replace_percent = find_percent(replace);
  return patsubst_expand_pat(o, text, pattern, replace,
                             pattern_percent ? pattern_percent + 1 : nullptr,
                             replace_percent ? replace_percent + 1 : nullptr);
}

// Returns 1 if str matches pattern. percent points at the '%' in pattern, or is null if the caller
// has not looked for it. In that case the search runs on a private copy, because find_percent
// takes writable text and pattern is const.
int pattern_matches(const char *pattern, const char *percent, const char *str)
{
  char small[256];
  char *copy = nullptr;

  if (percent == nullptr) {
    size_t n = strlen(pattern);
    copy = n < sizeof small ? small : (char *)xmalloc(n + 1);
    memcpy(copy, pattern, n + 1);
    percent = find_percent(copy);
    // Without a '%' the pattern is a literal and must equal the whole string.
    if (percent == nullptr) {
      int same = strcmp(copy, str) == 0;
      if (copy != small)
        free(copy);
      return same;
    }
    // percent now points into the copy, so pattern has to point there too, or the prefix length
    // below would be the distance between unrelated buffers.
    pattern = copy;
  }

  size_t prefix = (size_t)(percent - pattern);
  size_t suffix = strlen(percent + 1);
  size_t length = strlen(str);
  // Checking the length first keeps the suffix comparison from starting before str, and keeps
  // prefix and suffix from overlapping.
  int match = length >= prefix + suffix && memcmp(pattern, str, prefix) == 0 &&
              memcmp(percent + 1, str + length - suffix, suffix) == 0;
  if (copy && copy != small)
    free(copy);
  return match;
}

// ---------------------------------------------------------------------------
// Text functions.

static char *func_subst(char *o, char **argv, const char *)
{
  return subst_expand(o, argv[2], argv[0], argv[1], strlen(argv[0]),
                      strlen(argv[1]), 0);
}

static char *func_patsubst(char *o, char **argv, const char *)
{
  return patsubst_expand(o, argv[2], argv[0], argv[1]);
}

static char *func_strip(char *o, char **argv, const char *)
{
  const char *p = argv[0];
  const char *w;
  size_t len;
  bool doneany = false;
  while ((w = find_next_token(&p, &len)) != nullptr) {
    o = out(o, w, len);
    o = out(o, " ", 1);
    doneany = true;
  }
  return drop_last_space(o, doneany);
}

static char *func_findstring(char *o, char **argv, const char *)
{
  if (strstr(argv[1], argv[0]) != nullptr)
    o = out_str(o, argv[0]);
  return o;
}

// filter and filter-out work on these records; words with the same text are
// chained so that one table lookup reaches all of them.
struct a_word {
  struct a_word *chain;
  char *str;
  size_t length;
  // Must be exactly 0 or 1, because the output loop compares it with want.
  int matched;
};

struct a_pattern {
  char *str;
  // Null marks a literal pattern, which can be looked up in the hash table; the others have to be
  // tried on the words one at a time.
  char *percent;
  size_t length;
};

static unsigned long a_word_hash_1(const void *key)
{
  return jhash_string((const unsigned char *)((const struct a_word *)key)->str);
}

// Constant, so keys are told apart by the first hash and the comparison alone.
static unsigned long a_word_hash_2(const void *) { return 0; }

static int a_word_hash_cmp(const void *x, const void *y)
{
  const struct a_word *a = (const struct a_word *)x;
  const struct a_word *b = (const struct a_word *)y;
  if (a->length != b->length)
    return a->length < b->length ? -1 : 1;
  return memcmp(a->str, b->str, a->length);
}

// Grow *vec (of *cap elements of size sz) so that index n fits.
static void *grow_array(void *vec, size_t *cap, size_t n, size_t sz)
{
  // One call makes room for one more element at most, so callers call it before each append with n
  // equal to the current count. A null vec with capacity 0 starts at 16 elements, then 32, 64 and
  // so on. The result has to be stored, since the array may move.
  if (n < *cap)
    return vec;
  *cap = *cap ? *cap * 2 : 16;
  return xrealloc(vec, *cap * sz);
}

// Cuts both arguments into words in place, marks the words that match some pattern, then writes
// those whose mark fits the function. Walking the word array at the end keeps the original order
// and any duplicates.
static char *func_filter_filterout(char *o, char **argv, const char *funcname)
{
  struct a_word *words = nullptr;
  size_t nwords = 0, wcap = 0;
  char *p = argv[1];
  size_t len;
  char *w;
  while ((w = next_word_inplace(&p, &len)) != nullptr) {
    words = (struct a_word *)grow_array(words, &wcap, nwords, sizeof *words);
    words[nwords++] = {nullptr, w, len, 0};
  }
  if (nwords == 0)
    return o;

  struct a_pattern *pats = nullptr;
  size_t npats = 0, pcap = 0, literals = 0;
  p = argv[0];
  while ((w = next_word_inplace(&p, nullptr)) != nullptr) {
    pats = (struct a_pattern *)grow_array(pats, &pcap, npats, sizeof *pats);
    char *percent = find_percent(w);
    // The length is measured after find_percent has seen the word, so it holds for the text as
    // find_percent leaves it.
    pats[npats++] = {w, percent, strlen(w)};
    literals += percent == nullptr;
  }

  // With several literal patterns, index the words so that each literal
  // costs one lookup instead of a pass over all words.
  struct hash_table table;
  // The table is used only when it saves work: 2 literals and 5 words make 10 comparisons and are
  // hashed, 2 literals and 4 words make 8 and are compared directly. With a single literal one
  // pass is enough.
  bool hashing = literals > 1 && nwords * literals > 9;
  if (hashing) {
    hash_init(&table, nwords, a_word_hash_1, a_word_hash_2, a_word_hash_cmp);
    // hash_insert returns the entry it displaces, so the newest word with a given text sits in the
    // table and links to the earlier ones. For "a b a" the table holds the third word, whose chain
    // leads to the first. The array must not grow from here on, as the table points into it.
    for (size_t i = 0; i < nwords; ++i)
      words[i].chain = (struct a_word *)hash_insert(&table, &words[i]);
  }

  for (size_t i = 0; i < npats; ++i) {
    struct a_pattern *pat = &pats[i];
    if (pat->percent) {
      for (size_t j = 0; j < nwords; ++j)
        if (!words[j].matched &&
            pattern_matches(pat->str, pat->percent, words[j].str))
          words[j].matched = 1;
    } else if (hashing) {
      // A temporary key works because the hash reads only str, and the comparison only str and
      // length.
      struct a_word key = {nullptr, pat->str, pat->length, 0};
      for (auto *m = (struct a_word *)hash_find_item(&table, &key); m;
           m = m->chain)
        m->matched = 1;
    } else {
      for (size_t j = 0; j < nwords; ++j)
        if (words[j].length == pat->length &&
            memcmp(words[j].str, pat->str, pat->length) == 0)
          words[j].matched = 1;
    }
  }

  int want = funcname[6] == '\0'; // "filter" keeps matches, "filter-out" not
  bool doneany = false;
  for (size_t j = 0; j < nwords; ++j)
    if (words[j].matched == want) {
      o = out(o, words[j].str, words[j].length);
      o = out(o, " ", 1);
      doneany = true;
    }

  // The table's items are elements of words, not separate allocations, so only the table itself is
  // released here and the array is freed once below.
  if (hashing)
    hash_free(&table, 0);
  free(pats);
  free(words);
  return drop_last_space(o, doneany);
}

static char *func_sort(char *o, char **argv, const char *)
{
  char **words = nullptr;
  size_t n = 0, cap = 0;
  char *p = argv[0];
  char *w;
  while ((w = next_word_inplace(&p, nullptr)) != nullptr) {
    words = (char **)grow_array(words, &cap, n, sizeof *words);
    words[n++] = w;
  }
  if (n == 0)
    return o;

  // Sorting brings equal words together, which the duplicate test in the loop relies on. A word is
  // written only if it is the last of its run: for "a a b", index 0 equals its successor and is
  // skipped, then indexes 1 and 2 are written. The i + 1 == n test keeps words[i + 1] inside the
  // array.
  qsort(words, n, sizeof *words, alpha_compare);
  bool doneany = false;
  for (size_t i = 0; i < n; ++i)
    if (i + 1 == n || strcmp(words[i], words[i + 1]) != 0) {
      o = out_str(o, words[i]);
      o = out(o, " ", 1);
      doneany = true;
    }
  free(words);
  return drop_last_space(o, doneany);
}

// Converts text to a number, allowing blanks around it. Empty, malformed or out-of-range text is
// fatal, with message as the start of the error, so callers only have to check the sign or range
// they need.
long long parse_numeric(const char *text, const char *message)
{
  const char *beg;
  size_t len;
  if (!stripped(text, &beg, &len))
    fatal(*expanding_var, strlen(message), _("%s: empty value"), message);

  // strtoll reports overflow through errno and does not clear it on success, so an old ERANGE
  // would look like a new one.
  errno = 0;
  char *endp;
  long long num = strtoll(beg, &endp, 10);
  if (errno == ERANGE)
    fatal(*expanding_var, strlen(message) + strlen(text),
          _("%s: '%s' out of range"), message, text);
  // beg + len is the end of the stripped text, so trailing blanks are accepted, while "3x" stops
  // strtoll one character early and is rejected.
  if (endp == beg || endp < beg + len)
    fatal(*expanding_var, strlen(message) + strlen(text), _("%s: '%s'"),
          message, text);
  return num;
}

static char *func_word(char *o, char **argv, const char *)
{
  long long n =
      parse_numeric(argv[0], _("invalid first argument to 'word' function"));
  if (n <= 0)
    fatal(*expanding_var, 0,
          _("first argument to 'word' function must be greater than 0"));

  const char *p = argv[1];
  const char *w;
  size_t len;
  // n counts down to the wanted word. If the words run out first, the result is empty and no error
  // is raised.
  while ((w = find_next_token(&p, &len)) != nullptr)
    if (--n == 0)
      return out(o, w, len);
  return o;
}

// Finds where the first and last wanted words lie and copies the text between them as one piece,
// so the spacing inside the range survives: words 1 to 2 of "a  b c" give "a  b" with both spaces.
static char *func_wordlist(char *o, char **argv, const char *)
{
  const char *msg1 = _("invalid first argument to 'wordlist' function");
  const char *msg2 = _("invalid second argument to 'wordlist' function");
  char num[INTSTR_LENGTH];

  long long start = parse_numeric(argv[0], msg1);
  if (start <= 0)
    fatal(*expanding_var, strlen(msg1) + INTSTR_LENGTH, _("%s: '%s'"), msg1,
          make_lltoa(start, num));
  long long stop = parse_numeric(argv[1], msg2);
  // Zero is allowed for the second argument, unlike the first. As start is at least 1, it always
  // leads to the empty range below.
  if (stop < 0)
    fatal(*expanding_var, strlen(msg2) + INTSTR_LENGTH, _("%s: '%s'"), msg2,
          make_lltoa(stop, num));
  if (stop < start)
    return o;

  const char *p = argv[2];
  for (long long i = 1; i < start; ++i)
    if (find_next_token(&p, nullptr) == nullptr)
      return o;
  const char *begin = next_token(p);
  if (*begin == '\0')
    return o;

  const char *end = begin;
  // start is at least 1, so stop - start + 1 cannot overflow even for the largest stop. A stop
  // beyond the last word ends the loop early.
  for (long long count = stop - start + 1; count > 0; --count)
    if (find_next_token(&end, nullptr) == nullptr)
      break;
  return out(o, begin, (size_t)(end - begin));
}

static char *func_words(char *o, char **argv, const char *)
{
  const char *p = argv[0];
  unsigned long long n = 0;
  while (find_next_token(&p, nullptr) != nullptr)
    ++n;
  char buf[INTSTR_LENGTH];
  return out_str(o, make_ulltoa(n, buf));
}

static char *func_firstword(char *o, char **argv, const char *)
{
  const char *p = argv[0];
  size_t len;
  const char *w = find_next_token(&p, &len);
  return w ? out(o, w, len) : o;
}

static char *func_lastword(char *o, char **argv, const char *)
{
  const char *p = argv[0];
  const char *w, *last = nullptr;
  size_t len, lastlen = 0;
  while ((w = find_next_token(&p, &len)) != nullptr) {
    last = w;
    lastlen = len;
  }
  return last ? out(o, last, lastlen) : o;
}

static char *func_join(char *o, char **argv, const char *)
{
  const char *p1 = argv[0], *p2 = argv[1];
  bool doneany = false;
  // Runs until both lists are used up, so the extra words of the longer one are kept alone: "a b"
  // joined with "1 2 3" gives "a1 b2 3".
  while (true) {
    size_t len1, len2;
    const char *w1 = find_next_token(&p1, &len1);
    const char *w2 = find_next_token(&p2, &len2);
    if (w1 == nullptr && w2 == nullptr)
      break;
    if (w1)
      o = out(o, w1, len1);
    if (w2)
      o = out(o, w2, len2);
    o = out(o, " ", 1);
    doneany = true;
  }
  return drop_last_space(o, doneany);
}

// The last character of word (len bytes) that is one of set, or null.
static const char *last_of(const char *word, size_t len, const char *set)
{
  // Scans backwards from the end, testing p > word before each step, so an empty word returns null
  // without reading anything.
  for (const char *p = word + len; p > word;)
    if (strchr(set, *--p) != nullptr)
      return p;
  return nullptr;
}

// dir and basename: the part up to the last '/' (or "./"), or the word up to
// its suffix.
static char *func_basename_dir(char *o, char **argv, const char *funcname)
{
  bool is_dir = funcname[0] == 'd';
  const char *p = argv[0];
  const char *w;
  size_t len;
  bool doneany = false;
  while ((w = find_next_token(&p, &len)) != nullptr) {
    // basename searches for '/' as well as '.', so that a dot in a directory name is not taken for
    // a suffix. In "src.d/a" the slash is found first and the whole word is kept, while
    // "src/foo.c" finds the dot and gives "src/foo". dir gives "src/" for the latter, and "./" for
    // a word without a slash.
    const char *q = last_of(w, len, is_dir ? "/" : "/.");
    if (is_dir)
      o = q ? out(o, w, (size_t)(q - w + 1)) : out(o, "./", 2);
    else
      o = out(o, w, q && *q == '.' ? (size_t)(q - w) : len);
    o = out(o, " ", 1);
    doneany = true;
  }
  return drop_last_space(o, doneany);
}

// notdir and suffix: the part after the last '/', or the word's suffix.
static char *func_notdir_suffix(char *o, char **argv, const char *funcname)
{
  bool is_suffix = funcname[0] == 's';
  const char *p = argv[0];
  const char *w;
  size_t len;
  bool doneany = false;
  while ((w = find_next_token(&p, &len)) != nullptr) {
    // As in basename, a slash found before any dot means the word has no suffix. suffix drops such
    // words completely, so its result can have fewer words than its input. notdir keeps a place
    // for each word, even an empty one for a word that ends in '/'.
    const char *q = last_of(w, len, is_suffix ? "/." : "/");
    if (is_suffix) {
      if (q == nullptr || *q != '.')
        continue;
      o = out(o, q, (size_t)(w + len - q));
    } else if (q)
      o = out(o, q + 1, (size_t)(w + len - q - 1));
    else
      o = out(o, w, len);
    o = out(o, " ", 1);
    doneany = true;
  }
  return drop_last_space(o, doneany);
}

static char *func_addsuffix_addprefix(char *o, char **argv,
                                      const char *funcname)
{
  // The character at index 3 is 's' in "addsuffix" and 'p' in "addprefix".
  bool is_suffix = funcname[3] == 's';
  size_t fixlen = strlen(argv[0]);
  const char *p = argv[1];
  const char *w;
  size_t len;
  bool doneany = false;
  while ((w = find_next_token(&p, &len)) != nullptr) {
    if (!is_suffix)
      o = out(o, argv[0], fixlen);
    o = out(o, w, len);
    if (is_suffix)
      o = out(o, argv[0], fixlen);
    o = out(o, " ", 1);
    doneany = true;
  }
  return drop_last_space(o, doneany);
}

// Returns the names that exist for the patterns in text, separated by single spaces. The result is
// a static buffer that the next call overwrites and may move, so callers must copy it and must not
// free it.
char *string_glob(char *text)
{
  static char *result = nullptr;
  static size_t length = 0;
  if (result == nullptr) {
    length = 100;
    result = (char *)xmalloc(length);
  }

  struct nameseq *chain =
      PARSE_FILE_SEQ(&text, struct nameseq, stop_nul, nullptr,
                     parsefs_nostrip | parsefs_exists | parsefs_nocache);
  size_t idx = 0;
  for (struct nameseq *ns = chain; ns; ns = ns->next) {
    size_t len = strlen(ns->name);
    // The extra byte is for the space after the name. Adding twice the name length plus 2 is
    // always enough, since idx never exceeds the old length, and it leaves some room for later
    // names.
    if (idx + len + 1 > length) {
      length += len * 2 + 2;
      result = (char *)xrealloc(result, length);
    }
    memcpy(result + idx, ns->name, len);
    idx += len;
    result[idx++] = ' ';
    // Names parsed without the string cache belong to the list.
    free((char *)ns->name);
  }
  free_ns_chain(chain);

  // The NUL replaces the space after the last name, so no further room is needed. Without any
  // names it goes to offset 0 and the result is the empty string.
  result[idx > 0 ? idx - 1 : 0] = '\0';
  return result;
}

static char *func_wildcard(char *o, char **argv, const char *)
{
  return out_str(o, string_glob(argv[0]));
}

// Resolves words through the file system and silently drops those that are too long, cannot be
// resolved or cannot be examined with stat.
static char *func_realpath(char *o, char **argv, const char *)
{
  const char *p = argv[0];
  const char *w;
  size_t len;
  bool doneany = false;
  // realpath may write up to PATH_MAX bytes to its output, so that buffer is the larger of
  // PATH_MAX and path_max.
  char in[path_max], resolved[(size_t)PATH_MAX > path_max ? (size_t)PATH_MAX : path_max];
  while ((w = find_next_token(&p, &len)) != nullptr) {
    if (len >= path_max)
      continue;
    memcpy(in, w, len);
    in[len] = '\0';
    char *r;
    do {
      errno = 0;
      r = realpath(in, resolved);
    } while (r == nullptr && errno == EINTR);
    struct stat st;
    if (r == nullptr || stat(r, &st) != 0)
      continue;
    o = out_str(o, r);
    o = out(o, " ", 1);
    doneany = true;
  }
  return drop_last_space(o, doneany);
}

// Builds the absolute form of name by text alone, without looking at the file system, so symbolic
// links are not followed and the path need not exist. apath must have room for path_max bytes.
// From starting directory /w/x, "../a//b/." becomes "/w/a/b". Returns null for an empty name, an
// unknown starting directory or a result that is too long.
char *abspath(const char *name, char *apath)
{
  if (name[0] == '\0')
    return nullptr;

  char *dest;
  char *limit = apath + path_max;
  if (name[0] != '/') {
    if (starting_directory == nullptr)
      return nullptr;
    size_t n = strlen(starting_directory);
    if (n >= path_max)
      return nullptr;
    memcpy(apath, starting_directory, n + 1);
    dest = apath + n;
  } else {
    apath[0] = '/';
    dest = apath + 1;
  }

  for (const char *start = name, *end; *start != '\0'; start = end) {
    // Runs of slashes are skipped here, so "a//b" yields two components. An empty component can
    // then only be the end of the name, which ends the loop.
    while (*start == '/')
      ++start;
    for (end = start; *end != '\0' && *end != '/'; ++end)
      ;
    size_t len = (size_t)(end - start);
    if (len == 0)
      break;
    if (len == 1 && start[0] == '.')
      continue;
    if (len == 2 && start[0] == '.' && start[1] == '.') {
      // Back up to just after the previous '/', never past the root.
      if (dest > apath + 1)
        while ((--dest)[-1] != '/')
          ;
      continue;
    }
    // After the root or after a "..", dest already follows a slash, and a second one must not be
    // added.
    if (dest[-1] != '/')
      *dest++ = '/';
    // The >= leaves one byte free for the terminating NUL.
    if (dest + len >= limit)
      return nullptr;
    memcpy(dest, start, len);
    dest += len;
  }

  // A final ".." leaves the slash before the removed component: "/a/b/.." stops at "/a/" and has
  // to become "/a". The first test keeps the slash of the root itself.
  if (dest > apath + 1 && dest[-1] == '/')
    --dest;
  *dest = '\0';
  return apath;
}

static char *func_abspath(char *o, char **argv, const char *)
{
  const char *p = argv[0];
  const char *w;
  size_t len;
  bool doneany = false;
  char in[path_max], buf[path_max];
  while ((w = find_next_token(&p, &len)) != nullptr) {
    if (len >= path_max)
      continue;
    memcpy(in, w, len);
    in[len] = '\0';
    // Unlike realpath, this keeps words that name no existing file; a word is dropped only when it
    // is too long or abspath fails.
    if (abspath(in, buf) == nullptr)
      continue;
    o = out_str(o, buf);
    o = out(o, " ", 1);
    doneany = true;
  }
  return drop_last_space(o, doneany);
}

// ---------------------------------------------------------------------------
// Conditions and loops.  These receive their arguments unexpanded and expand
// only what they need.

static char *func_if(char *o, char **argv, const char *)
{
  const char *beg;
  size_t len;
  bool result = false;
  // The condition is stripped before it is expanded, not after. Blanks written around it do not
  // count, but a reference that expands to a single space is true.
  if (stripped(argv[0], &beg, &len)) {
    char *cond = expand_argument(beg, beg + len);
    result = cond[0] != '\0';
    free(cond);
  }
  // At least two arguments are required, so argv[1] exists. argv[2] is the terminating null when
  // there is no else part, and a false condition then gives nothing. The branch not chosen is
  // never expanded, so its side effects do not happen.
  const char *branch = result ? argv[1] : argv[2];
  return branch ? expand_into(o, branch, SIZE_MAX) : o;
}

static char *func_or(char *o, char **argv, const char *)
{
  for (; *argv; ++argv) {
    const char *beg;
    size_t len;
    if (!stripped(*argv, &beg, &len))
      continue;
    // The argument is expanded straight into the output. If it gives text, that text is already
    // the result and later arguments are not expanded. If it is empty, nothing was added, but the
    // buffer may have moved, so the search goes on from start.
    char *start = variable_expand_string(o, beg, len);
    if (*start != '\0')
      return start + strlen(start);
    o = start;
  }
  return o;
}

static char *func_and(char *o, char **argv, const char *)
{
  for (; *argv; ++argv) {
    const char *beg;
    size_t len;
    if (!stripped(*argv, &beg, &len))
      return o;
    // An empty expansion ends the function with no output. A non-empty one that is not the last is
    // discarded by going back to start, where the next expansion overwrites it, so only the last
    // argument's text is left.
    char *start = variable_expand_string(o, beg, len);
    if (*start == '\0')
      return start;
    if (argv[1] == nullptr)
      return start + strlen(start);
    o = start;
  }
  return o;
}

static char *func_foreach(char *o, char **argv, const char *)
{
  char *varname = expand_argument(argv[0], nullptr);
  char *list = expand_argument(argv[1], nullptr);
  const char *body = argv[2];

  const char *vp = varname;
  size_t vlen = 0;
  const char *name = find_next_token(&vp, &vlen);
  if (name == nullptr)
    name = varname;

  push_new_variable_scope();
  struct variable *var = define_variable(name, vlen, "", o_automatic, 0);
  struct variable_set *scope = current_variable_set_list->set;

  // One variable is rewritten per word rather than redefined.
  const char *lp = list;
  const char *w;
  size_t len;
  bool doneany = false;
  while ((w = find_next_token(&lp, &len)) != nullptr) {
    set_variable_value(scope, var, w, len);
    o = expand_into(o, body, SIZE_MAX);
    o = out(o, " ", 1);
    doneany = true;
  }

  pop_variable_scope();
  free(varname);
  free(list);
  return drop_last_space(o, doneany);
}

// Gives each name one word of the list, except that the last name takes what remains: names "a b"
// with the list "1 2 3" set a to "1" and b to "2 3". Names left without a word are defined as
// empty, which hides outer variables of the same name. The body is expanded once in that scope.
static char *func_let(char *o, char **argv, const char *)
{
  char *names = expand_argument(argv[0], nullptr);
  char *list = expand_argument(argv[1], nullptr);

  push_new_variable_scope();
  const char *np = names, *lp = list;
  size_t nlen;
  const char *name = find_next_token(&np, &nlen);
  while (name) {
    size_t nextlen;
    // Looking one name ahead tells whether the current name is the last, which decides between one
    // word and the rest of the list.
    const char *next = find_next_token(&np, &nextlen);
    char *value;
    if (next) {
      size_t wlen;
      const char *w = find_next_token(&lp, &wlen);
      value = w ? xstrndup(w, wlen) : xstrdup("");
    } else
      value = xstrdup(next_token(lp)); // the last name takes the rest
    define_variable(name, nlen, value, o_automatic, 0);
    free(value);
    name = next;
    nlen = nextlen;
  }

  o = expand_into(o, argv[2], SIZE_MAX);
  pop_variable_scope();
  free(names);
  free(list);
  return o;
}

// Numbered argument variables defined by the innermost active call.
static unsigned int call_args_defined = 0;

// The functions of the calls being expanded, innermost last.
static std::vector<const struct variable *> calls_in_progress;

void functions_reset()
{
  calls_in_progress.clear();
  call_args_defined = 0;
}

unsigned int user_calls_of(const struct variable *v)
{
  return (unsigned int)std::count(calls_in_progress.begin(),
                                  calls_in_progress.end(), v);
}

static char *func_call(char *o, char **argv, const char *)
{
  char *fname = next_token(argv[0]);
  *end_of_token(fname) = '\0';
  if (*fname == '\0')
    return o;

  unsigned int argc = 0;
  while (argv[argc + 1])
    ++argc;

  const struct function_table_entry *entry = lookup_function(fname);
  if (entry)
    return expand_builtin_function(o, argc, argv + 1, entry);

  size_t flen = strlen(fname);
  struct variable *v = lookup_variable(fname, flen);
  if (v == nullptr) {
    warn_undefined(fname, flen);
    return o;
  }
  if (v->value == nullptr || *v->value == '\0')
    return o;

  push_new_variable_scope();
  char num[INTSTR_LENGTH];
  unsigned int i;
  for (i = 0; i <= argc; ++i) {
    make_ulltoa(i, num);
    define_variable(num, strlen(num), i == 0 ? fname : argv[i], o_automatic,
                    0);
  }
  // Hide the outer call's extra arguments.
  for (; i < call_args_defined; ++i) {
    make_ulltoa(i, num);
    define_variable(num, strlen(num), "", o_automatic, 0);
  }

  unsigned int saved_args = call_args_defined;
  call_args_defined = i;
  v->exp_count = EXP_COUNT_MAX;

  size_t rlen = flen + 3;
  char small[128];
  char *ref = rlen < sizeof small ? small : (char *)xmalloc(rlen + 1);
  memcpy(ref, "$(", 2);
  memcpy(ref + 2, fname, flen);
  memcpy(ref + 2 + flen, ")", 2);
  calls_in_progress.push_back(v);
  o = expand_into(o, ref, rlen);
  calls_in_progress.pop_back();
  if (ref != small)
    free(ref);

  call_args_defined = saved_args;
  v->exp_count = 0;
  pop_variable_scope();
  return o;
}

// A decimal integer of any length: sign -1, 0 or 1 and its significant
// digits.  Malformed text is fatal.
struct textint {
  int sign;
  // Points into the parsed text, not to a copy, so that text must outlive the record. The digits
  // are not NUL-terminated and have to be used with ndigits.
  const char *digits;
  size_t ndigits;
};

static struct textint parse_textint(const char *number, const char *msg)
{
  const char *p = next_token(number);
  if (*p == '\0')
    fatal(*expanding_var, strlen(msg), _("%s: empty value"), msg);

  bool negative = *p == '-';
  if (negative || *p == '+')
    ++p;
  // Remembered to tell "0" from a lone sign. Leading zeros are skipped before counting, so "000"
  // has no significant digits but has moved p, whereas "+" or "abc" leaves p here and is rejected
  // below.
  const char *after_sign = p;
  while (*p == '0')
    ++p;
  struct textint r;
  r.digits = p;
  while (*p >= '0' && *p <= '9')
    ++p;
  r.ndigits = (size_t)(p - r.digits);
  // Zero gets sign 0 whatever was written before it, so "-0" equals "0". "-007" becomes sign -1
  // with the single digit "7".
  r.sign = r.ndigits == 0 ? 0 : negative ? -1 : 1;

  if (p == after_sign || *next_token(p) != '\0')
    fatal(*expanding_var, strlen(msg) + strlen(number), _("%s: '%s'"), msg,
          number);
  return r;
}

// -1, 0 or 1 as a is less than, equal to or greater than b, by value.
static int compare_textint(const struct textint &a, const struct textint &b)
{
  if (a.sign != b.sign)
    return a.sign < b.sign ? -1 : 1;
  if (a.sign == 0)
    return 0;
  int mag;
  // Without leading zeros, more digits mean a larger magnitude, and equal lengths can be compared
  // character by character. For -12 and -7 the magnitude comparison gives 1, which the return line
  // turns into -1.
  if (a.ndigits != b.ndigits)
    mag = a.ndigits < b.ndigits ? -1 : 1;
  else {
    int c = memcmp(a.digits, b.digits, a.ndigits);
    mag = c < 0 ? -1 : c > 0;
  }
  // A larger magnitude is a smaller negative number.
  return a.sign < 0 ? -mag : mag;
}

static char *func_intcmp(char *o, char **argv, const char *)
{
  char *lhs = expand_argument(argv[0], nullptr);
  char *rhs = expand_argument(argv[1], nullptr);
  struct textint l =
      parse_textint(lhs, _("non-numeric first argument to 'intcmp' function"));
  struct textint r =
      parse_textint(rhs, _("non-numeric second argument to 'intcmp' function"));
  int cmp = compare_textint(l, r);

  if (argv[2] == nullptr) {
    if (cmp == 0) {
      if (l.sign == 0)
        o = out(o, "0", 1);
      else {
        if (l.sign < 0)
          o = out(o, "-", 1);
        o = out(o, l.digits, l.ndigits);
      }
    }
  } else {
    // argv ends at the first absent argument: the fifth is there only when
    // the fourth is.
    const char *equal = argv[3];
    const char *greater = equal != nullptr && argv[4] != nullptr ? argv[4] : equal;
    const char *choice = cmp < 0 ? argv[2] : cmp == 0 ? equal : greater;
    if (choice)
      o = expand_into(o, choice, SIZE_MAX);
  }

  free(lhs);
  free(rhs);
  return o;
}

// ---------------------------------------------------------------------------
// Variables, evaluation and messages.

static char *func_value(char *o, char **argv, const char *)
{
  struct variable *v = lookup_variable(argv[0], strlen(argv[0]));
  // Copies the stored text without expanding it, so references inside it appear literally. An
  // undefined variable gives nothing.
  return v && v->value ? out_str(o, v->value) : o;
}

// flavor and origin results are values a makefile compares against, so they
// are not translated.
static char *func_flavor(char *o, char **argv, const char *)
{
  struct variable *v = lookup_variable(argv[0], strlen(argv[0]));
  return out_str(o, v == nullptr ? "undefined"
                    : v->recursive ? "recursive"
                                   : "simple");
}

static char *func_origin(char *o, char **argv, const char *)
{
  // Indexed by the variable's origin, so the order must be that of the origin enumeration. The
  // assertion below checks only the number of words.
  static const char *const words[] = {
      "default", "environment", "file", "environment override",
      "command line", "override", "automatic",
  };
  static_assert(sizeof words / sizeof words[0] == o_invalid,
                "one word per stored origin");
  struct variable *v = lookup_variable(argv[0], strlen(argv[0]));
  if (v == nullptr)
    return out_str(o, "undefined");
  if (v->origin >= o_invalid)
    abort();
  return out_str(o, words[v->origin]);
}

static char *func_eval(char *o, char **argv, const char *)
{
  char *saved;
  size_t saved_len;
  // Evaluating the text can expand variables and so write to the shared buffer. Giving it a buffer
  // of its own keeps the output collected so far, and o stays valid once the old one is restored.
  // The call itself expands to nothing.
  install_variable_buffer(&saved, &saved_len);
  eval_buffer(argv[0], NILF);
  restore_variable_buffer(saved, saved_len);
  return o;
}

static char *func_error(char *o, char **argv, const char *funcname)
{
  const char *msg = argv[0];
  // The first letter separates error, warning and info. fatal does not return, so the first case
  // needs no break. The other two print the message and expand to nothing.
  switch (funcname[0]) {
  case 'e':
    fatal(reading_file, strlen(msg), "%s", msg);
  case 'w':
    error(reading_file, strlen(msg), "%s", msg);
    break;
  default: { // info
    size_t len = strlen(msg);
    // Two extra bytes hold the newline and the terminating NUL.
    char *line = (char *)xmalloc(len + 2);
    memcpy(line, msg, len);
    line[len] = '\n';
    line[len + 1] = '\0';
    outputs(0, line);
    free(line);
    break;
  }
  }
  return o;
}

// ---------------------------------------------------------------------------
// Files.

// fmt takes the file name and the system's reason.
[[noreturn]] static void file_failure(const char *fmt, const char *name)
{
  // Fetched first, while errno still belongs to the failed call.
  const char *reason = error_text();
  fatal(reading_file, strlen(name) + strlen(reason), fmt, name, reason);
}

static char *file_write(char **argv, const char *mode, char *fn)
{
  FILE *fp;
  do
    fp = fopen(fn, mode);
  while (fp == nullptr && errno == EINTR);
  if (fp == nullptr)
    file_failure(_("open: %s: %s"), fn);
  ++command_count;

  // Without a text argument the file is only opened and closed: $(file >name) creates or empties
  // it, and $(file >>name) creates it if needed.
  if (argv[1]) {
    size_t len = strlen(argv[1]);
    // The text always ends in a newline in the file, but a second one is not added, and empty text
    // writes a single newline. The test for length 0 has to come first, as there is no last
    // character to look at.
    bool add_newline = len == 0 || argv[1][len - 1] != '\n';
    if (fwrite(argv[1], 1, len, fp) != len ||
        (add_newline && fputc('\n', fp) == EOF))
      file_failure(_("write: %s: %s"), fn);
  }
  // Buffered data may reach the file only at this point, so a full disk can show up here rather
  // than in fwrite.
  if (fclose(fp) != 0)
    file_failure(_("close: %s: %s"), fn);
  return fn;
}

static char *file_read(char *o, const char *fn)
{
  int fd;
  do
    fd = open(fn, O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // A file that does not exist reads as empty text, with a note only in verbose debugging
    // output. Other reasons for a failed open are fatal.
    if (errno == ENOENT) {
      DB(db_verbose, (_("file: Failed to open '%s': %s\n"), fn, error_text()));
      return o;
    }
    file_failure(_("open: %s: %s"), fn);
  }

  // An offset, because the appends in the loop may move the buffer and leave a saved pointer
  // dangling.
  size_t start = (size_t)(o - variable_buffer);
  char buf[1024];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      file_failure(_("read: %s: %s"), fn);
    if (n == 0)
      break;
    o = out(o, buf, (size_t)n);
  }
  if (close(fd) != 0)
    file_failure(_("close: %s: %s"), fn);

  // Drop one final newline, and a carriage return before it.
  char *begin = variable_buffer + start;
  // Comparing with begin keeps the trimming inside the text just read, so an empty file cannot
  // cost the output a newline that was there before.
  if (o > begin && o[-1] == '\n') {
    --o;
    if (o > begin && o[-1] == '\r')
      --o;
  }
  return o;
}

// The first characters select the operation: ">" overwrites, ">>" appends and "<" reads. Blanks
// may follow the operator, and the name ends at the next blank. Writing expands to nothing,
// reading to the contents of the file, and a missing name or any other operator is fatal.
static char *func_file(char *o, char **argv, const char *)
{
  char *fn = argv[0];

  if (fn[0] == '>') {
    // The 'e' in the mode opens the file close-on-exec, so commands started meanwhile do not
    // inherit it; file_read uses O_CLOEXEC for the same purpose.
    const char *mode = "we";
    ++fn;
    if (fn[0] == '>') {
      mode = "ae";
      ++fn;
    }
    fn = next_token(fn);
    if (*fn == '\0')
      fatal(*expanding_var, 0, _("file: missing filename"));
    *end_of_token(fn) = '\0';
    file_write(argv, mode, fn);
    return o;
  }

  if (fn[0] == '<') {
    fn = next_token(fn + 1);
    if (*fn == '\0')
      fatal(*expanding_var, 0, _("file: missing filename"));
    if (argv[1])
      fatal(*expanding_var, 0, _("file: too many arguments"));
    *end_of_token(fn) = '\0';
    return file_read(o, fn);
  }

  fatal(*expanding_var, strlen(argv[0]), _("file: invalid file operation: %s"),
        argv[0]);
}

// ---------------------------------------------------------------------------
// Shell commands.

void shell_completed(int exit_code, int exit_sig)
{
  shell_function_pid = 0;
  shell_function_completed = 1;
  // A child ended by a signal gets the status a shell would report, so signal 9 gives 137.
  if (exit_code == 0 && exit_sig > 0)
    exit_code = 128 + exit_sig;
  char buf[INTSTR_LENGTH];
  make_lltoa(exit_code, buf);
  // The o_override origin lets the new status replace an earlier .SHELLSTATUS of any lower origin.
  define_variable_cname(".SHELLSTATUS", buf, o_override, 0);
}

// Turn the captured output into one line: CR-LF pairs lose the CR and every
// newline becomes a space; then either all trailing newlines, or just one,
// are removed.  Returns the new length.
static size_t fold_newlines(char *buffer, size_t length, int trim_newlines)
{
  // Noted before the loop, which rewrites the buffer in place. dst never gets ahead of i, so no
  // character is overwritten before it is read. "a\r\nb\n\n" becomes "a b" plus two spaces;
  // trimming all newlines leaves 3 characters, trimming one leaves 4.
  bool ends_in_newline = length > 0 && buffer[length - 1] == '\n';
  char *dst = buffer;
  char *keep = buffer; // just after the last character not from a newline
  for (size_t i = 0; i < length; ++i) {
    if (buffer[i] == '\r' && i + 1 < length && buffer[i + 1] == '\n')
      continue;
    if (buffer[i] == '\n')
      *dst++ = ' ';
    else {
      *dst++ = buffer[i];
      keep = dst;
    }
  }
  if (trim_newlines)
    return (size_t)(keep - buffer);
  // A final newline was written as a space just before dst, so there is always one character to
  // take back.
  if (ends_in_newline)
    --dst;
  return (size_t)(dst - buffer);
}

static void free_argv(char **argv)
{
  if (argv) {
    // Only the first string and the array are freed, so this fits vectors whose words share one
    // block that starts at argv[0]. Compare free_environment, where each string is freed
    // separately.
    free(argv[0]);
    free(argv);
  }
}

// Read fd to its end into a new buffer; returns it with *lenp set.
static char *read_all(int fd, size_t *lenp)
{
  size_t size = 200, len = 0;
  char *buffer = (char *)xmalloc(size);
  while (true) {
    // Growing before the read means it is never asked for 0 bytes, whose result of 0 would look
    // like the end of the output. The text is not NUL-terminated, so callers need *lenp.
    if (len == size) {
      size += 512;
      buffer = (char *)xrealloc(buffer, size);
    }
    ssize_t n = read(fd, buffer + len, size - len);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    len += (size_t)n;
  }
  *lenp = len;
  return buffer;
}

char *func_shell_base(char *o, char **argv, int trim_newlines)
{
  char **command_argv =
      construct_command_argv(argv[0], nullptr, nullptr, 0, nullptr);
  if (command_argv == nullptr)
    return o;

  output_start();
  int errfd = output_context && output_context->err >= 0 ? output_context->err
                                                         : STDERR_FILENO;
  char **envp = target_environment(nullptr, 0);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) < 0) {
    const char *reason = error_text();
    error(reading_file, strlen(reason), _("pipe: %s"), reason);
    free_argv(command_argv);
    release_environment(envp);
    return o;
  }

  struct childbase child;
  memset(&child, 0, sizeof child);
  child.environment = envp;
  child.output.syncout = 1;
  child.output.out = fds[1];
  child.output.err = errfd;

  pid_t pid = child_execute_job(&child, 1, command_argv);
  if (pid < 0) {
    shell_completed(127, 0);
    close(fds[0]);
    close(fds[1]);
  } else {
    shell_function_pid = pid;
    shell_function_completed = 0;
    close(fds[1]);

    size_t len;
    char *buffer = read_all(fds[0], &len);
    close(fds[0]);

    // Other jobs that finish meanwhile are reaped on the way.
    while (!shell_function_completed)
      reap_children(1, 0);
    shell_function_pid = 0;

    len = fold_newlines(buffer, len, trim_newlines);
    o = out(o, buffer, len);
    free(buffer);
  }

  free(child.cmd_name);
  free_argv(command_argv);
  release_environment(envp);
  return o;
}

static char *func_shell(char *o, char **argv, const char *)
{
  return func_shell_base(o, argv, 1);
}

char *shell_result(const char *p)
{
  char *saved;
  size_t saved_len;
  // The command runs with a fresh expansion buffer, so this can be called while another expansion
  // is under way. The result is copied out before the old buffer returns, and the caller must free
  // it.
  install_variable_buffer(&saved, &saved_len);

  char *command = xstrdup(p);
  char *args[2] = {command, nullptr};
  char *o = func_shell_base(initialize_variable_output(), args, 0);
  // Appends the NUL itself, as the output was added by length and xstrdup needs a terminated
  // string.
  o = out(o, "", 1);
  char *result = xstrdup(variable_buffer);
  free(command);

  restore_variable_buffer(saved, saved_len);
  return result;
}

// ---------------------------------------------------------------------------
// The table and the dispatcher.

#define FT_ENTRY(name, min, max, expand, fn)                                   \
  {{fn}, name, sizeof(name) - 1, min, max, expand, 0, 0}

// The numbers are the least and the greatest argument count and whether handle_function expands
// the arguments first. A maximum of 0 means no limit. At a nonzero maximum the last argument keeps
// its commas, so $(subst a,b,c,d) works on the text "c,d". Functions with 0 in the third column
// must expand what they use themselves.
static struct function_table_entry function_table_init[] = {
    FT_ENTRY("abspath", 0, 1, 1, func_abspath),
    FT_ENTRY("addprefix", 2, 2, 1, func_addsuffix_addprefix),
    FT_ENTRY("addsuffix", 2, 2, 1, func_addsuffix_addprefix),
    FT_ENTRY("basename", 0, 1, 1, func_basename_dir),
    FT_ENTRY("dir", 0, 1, 1, func_basename_dir),
    FT_ENTRY("notdir", 0, 1, 1, func_notdir_suffix),
    FT_ENTRY("subst", 3, 3, 1, func_subst),
    FT_ENTRY("suffix", 0, 1, 1, func_notdir_suffix),
    FT_ENTRY("filter", 2, 2, 1, func_filter_filterout),
    FT_ENTRY("filter-out", 2, 2, 1, func_filter_filterout),
    FT_ENTRY("findstring", 2, 2, 1, func_findstring),
    FT_ENTRY("firstword", 0, 1, 1, func_firstword),
    FT_ENTRY("flavor", 0, 1, 1, func_flavor),
    FT_ENTRY("join", 2, 2, 1, func_join),
    FT_ENTRY("lastword", 0, 1, 1, func_lastword),
    FT_ENTRY("patsubst", 3, 3, 1, func_patsubst),
    FT_ENTRY("realpath", 0, 1, 1, func_realpath),
    FT_ENTRY("shell", 0, 1, 1, func_shell),
    FT_ENTRY("sort", 0, 1, 1, func_sort),
    FT_ENTRY("strip", 0, 1, 1, func_strip),
    FT_ENTRY("wildcard", 0, 1, 1, func_wildcard),
    FT_ENTRY("word", 2, 2, 1, func_word),
    FT_ENTRY("wordlist", 3, 3, 1, func_wordlist),
    FT_ENTRY("words", 0, 1, 1, func_words),
    FT_ENTRY("origin", 0, 1, 1, func_origin),
    FT_ENTRY("foreach", 3, 3, 0, func_foreach),
    FT_ENTRY("let", 3, 3, 0, func_let),
    FT_ENTRY("call", 1, 0, 1, func_call),
    FT_ENTRY("info", 0, 1, 1, func_error),
    FT_ENTRY("error", 0, 1, 1, func_error),
    FT_ENTRY("warning", 0, 1, 1, func_error),
    FT_ENTRY("intcmp", 2, 5, 0, func_intcmp),
    FT_ENTRY("if", 2, 3, 0, func_if),
    FT_ENTRY("or", 1, 0, 0, func_or),
    FT_ENTRY("and", 1, 0, 0, func_and),
    FT_ENTRY("value", 0, 1, 1, func_value),
    FT_ENTRY("eval", 0, 1, 1, func_eval),
    FT_ENTRY("file", 1, 2, 1, func_file),
};

static unsigned long function_hash_1(const void *key)
{
  const struct function_table_entry *e =
      (const struct function_table_entry *)key;
  return jhash((const unsigned char *)e->name, e->len);
}

static unsigned long function_hash_2(const void *) { return 0; }

static int function_hash_cmp(const void *x, const void *y)
{
  const struct function_table_entry *a = (const struct function_table_entry *)x;
  const struct function_table_entry *b = (const struct function_table_entry *)y;
  // Both lengths are single bytes, so the difference fits an int. Comparing them first also keeps
  // memcmp within both names.
  if (a->len != b->len)
    return (int)a->len - (int)b->len;
  return memcmp(a->name, b->name, a->len);
}

// Has to run before lookup_function or define_new_function, which both use the table.
void hash_init_function_table()
{
  hash_init(&function_table, 76, function_hash_1, function_hash_2,
            function_hash_cmp);
  hash_load(&function_table, function_table_init,
            sizeof function_table_init / sizeof function_table_init[0],
            sizeof function_table_init[0]);
}

// Finds the function whose name begins at s. The name must be followed by a blank or the end of
// the string, so "sort b a)" is a call, but "sort)" is not and is left to be a variable reference.
// Returns null if there is no such function.
const struct function_table_entry *lookup_function(const char *s)
{
  const char *e = s;
  while (stop_set(*e, stop_namechar))
    ++e;
  if (e == s || !(*e == '\0' || is_space(*e)))
    return nullptr;
  size_t len = (size_t)(e - s);
  // The key's length field is one byte, so a longer name would be cut and could match the wrong
  // entry.
  if (len > 255)
    return nullptr;

  struct function_table_entry key;
  key.name = s;
  key.len = (unsigned char)len;
  return (const struct function_table_entry *)hash_find_item(&function_table,
                                                             &key);
}

// Returns the next comma outside nested brackets, or null if there is none before end. From the
// start of "(a,b),c" the first comma lies at depth 1 and the second is returned. Only the given
// kind of bracket is counted, so within $(...) braces do not protect a comma.
const char *find_next_argument(char open, char close, const char *from,
                               const char *end)
{
  int depth = 0;
  for (const char *p = from; p < end; ++p) {
    if (*p == open)
      ++depth;
    else if (*p == close) {
      if (--depth < 0)
        return nullptr;
    } else if (*p == ',' && depth == 0)
      return p;
  }
  return nullptr;
}

char *expand_builtin_function(char *o, unsigned int argc, char **argv,
                              const struct function_table_entry *entry)
{
  if (argc < entry->minimum_args)
    fatal(*expanding_var, strlen(entry->name) + INTSTR_LENGTH,
          _("insufficient number of arguments (%u) to function '%s'"), argc,
          entry->name);

  if (entry->adds_command)
    ++command_count;

  if (!entry->alloc_fn) {
    // Reached with no argument at all only through call; the function then
    // sees one empty argument.
    static char empty[] = "";
    static char *no_args[] = {empty, nullptr};
    return entry->fptr.func_ptr(o, argc ? argv : no_args, entry->name);
  }

  char *result = entry->fptr.alloc_func_ptr(entry->name, argc, argv);
  // What it did may have been looked at through its callbacks meanwhile.
  dir_foreign_code_ran();
  if (result) {
    o = out_str(o, result);
    free(result);
  }
  return o;
}

// Tries to treat the text at *stringp, which starts with the opening bracket, as a function call.
// Returns 0 with nothing changed if no function name follows. Otherwise it appends the result at
// *op, leaves *stringp on the closing bracket and returns 1.
int handle_function(char **op, const char **stringp)
{
  const char *s = *stringp;
  const struct function_table_entry *entry = lookup_function(s + 1);
  if (entry == nullptr)
    return 0;

  char open = *s;
  char close = open == '(' ? ')' : '}';
  const char *beg = next_token(s + 1 + entry->len);

  // Find the closing bracket; commas bound the number of arguments.
  unsigned int commas = 0;
  int depth = 0;
  const char *end;
  // Commas inside nested brackets are counted too, so the count can be too high but never too low,
  // which is all the size of argv needs.
  for (end = beg; *end != '\0'; ++end) {
    if (*end == open)
      ++depth;
    else if (*end == close && --depth < 0)
      break;
    else if (*end == ',')
      ++commas;
  }
  if (*end == '\0')
    fatal(*expanding_var, strlen(entry->name) + 1,
          _("unterminated call to function '%s': missing '%c'"), entry->name,
          close);

  unsigned int nmax = commas + 1;
  if (entry->maximum_args && entry->maximum_args < nmax)
    nmax = entry->maximum_args;
  char **argv = (char **)xmalloc((nmax + 1) * sizeof *argv);

  // Unexpanded arguments are cut in place from one copy of the text.
  char *copy = nullptr;
  const char *text = beg;
  const char *text_end = end;
  if (!entry->expand_args) {
    copy = xstrndup(beg, (size_t)(end - beg));
    text = copy;
    text_end = copy + (end - beg);
  }

  unsigned int argc = 0;
  for (const char *p = text;;) {
    const char *next = nullptr;
    // Once only the last allowed argument is left, the search for commas stops and it takes the
    // remaining text. With a maximum of 0 this never applies.
    if (argc + 1 != entry->maximum_args)
      next = find_next_argument(open, close, p, text_end);
    if (next == nullptr)
      next = text_end;
    if (entry->expand_args)
      argv[argc++] = expand_argument(p, next);
    else {
      // next points into copy but is const, so the write goes through copy itself. The NUL
      // replaces the comma, or the NUL already at the end of the text.
      copy[next - copy] = '\0';
      argv[argc++] = copy + (p - copy);
    }
    if (next == text_end)
      break;
    p = next + 1;
  }
  // The functions for if, or, and, call and others find the end of their arguments by this null.
  argv[argc] = nullptr;

  *op = expand_builtin_function(*op, argc, argv, entry);

  // Expanded arguments are separate allocations, while unexpanded ones are parts of copy and are
  // released with it.
  if (entry->expand_args)
    for (unsigned int i = 0; i < argc; ++i)
      free(argv[i]);
  free(copy);
  free(argv);

  *stringp = end;
  return 1;
}

void define_new_function(const struct floc *location, const char *name,
                         unsigned int min, unsigned int max,
                         unsigned int flags, zbk_func_ptr func)
{
  // A name must consist only of name characters and must not start with a dot. That matches the
  // scan in lookup_function, which could not find a name containing anything else.
  if (!stop_set(*name, stop_namechar))
    fatal(location, 0, _("Empty function name"));
  const char *e = name;
  while (stop_set(*e, stop_namechar))
    ++e;
  if (*e != '\0' || *name == '.')
    fatal(location, strlen(name), _("Invalid function name: %s"), name);
  size_t len = (size_t)(e - name);
  if (len > 255)
    fatal(location, len, _("Function name too long: %s"), name);
  // The counts are stored in single bytes and would wrap above 255. A maximum of 0 is accepted
  // with any minimum, as it stands for no limit.
  if (min > 255)
    fatal(location, len + INTSTR_LENGTH,
          _("Invalid minimum argument count (%u) for function %s"), min, name);
  if (max > 255 || (max && max < min))
    fatal(location, len + INTSTR_LENGTH,
          _("Invalid maximum argument count (%u) for function %s"), max, name);

  auto *ent = (struct function_table_entry *)xmalloc(
      sizeof(struct function_table_entry));
  // The cached copy lets the entry outlive the caller's string.
  ent->name = strcache_add_len(name, len);
  ent->len = (unsigned char)len;
  ent->minimum_args = (unsigned char)min;
  ent->maximum_args = (unsigned char)max;
  ent->expand_args = (flags & ZBK_FUNC_NOEXPAND) ? 0 : 1;
  ent->alloc_fn = 1;
  ent->adds_command = 1;
  ent->fptr.alloc_func_ptr = func;

  // A function with the same name is replaced, even a built-in one. Only a displaced entry made
  // here came from the heap; the built-in entries are part of a static array and must not be
  // freed.
  auto *old = (struct function_table_entry *)hash_insert(&function_table, ent);
  if (old && old->alloc_fn)
    free(old);
}
