// Built-in rules, suffixes and variables.  The rule set arrives with the
// implicit-rule work; until then no built-ins are installed.
#include "makeint.h"
#include "filedef.h"
#include "variable.h"

struct file *suffix_file;

void set_default_suffixes()
{
  suffix_file = enter_file(strcache_add(".SUFFIXES"));
}

void install_default_suffix_rules() {}
void install_default_implicit_rules() {}
void define_default_variables() {}
void undefine_default_variables() {}
