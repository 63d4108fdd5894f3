// Archive members: targets of the form archive(member).
#include "makeint.h"

// A name is an archive-member reference when it ends in ')' and has a '('
// that is not its first character.
int ar_name(const char *name)
{
  const char *p = strchr(name, '(');
  if (p == nullptr || p == name)
    return 0;
  const char *end = p + strlen(p) - 1;
  if (*end != ')' || end == p + 1)
    return 0;
  if (end[-1] == ')' && p[1] == '(')
    return 0;
  return 1;
}

void ar_parse_name(const char *name, char **arname_p, char **memname_p)
{
  const char *p = strchr(name, '(');
  const char *end = name + strlen(name) - 1;
  if (arname_p)
    *arname_p = xstrndup(name, p - name);
  if (memname_p)
    *memname_p = xstrndup(p + 1, end - (p + 1));
}

int ar_touch(const char *) { return -1; }

uintmax_t ar_member_date(const char *) { return 0; }
