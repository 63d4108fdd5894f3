// Shared set-up for unit tests: the process-wide tables that the program
// builds at start-up, created once, and the per-test reset of module state.
#pragma once

#include "filedef.h"
#include "makeint.h"
#include "main.h"
#include "variable.h"

// The string cache and the function table live for the whole process; the
// character classes, the expansion buffer and the variable store are reset
// for each test.
inline void zeb_test_init_tables()
{
  static const bool tables_ready = [] {
    strcache_init();
    hash_init_function_table();
    hash_init_directories();
    return true;
  }();
  (void)tables_ready;
  initialize_stopchar_map();
  program = "make";
  makelevel = 0;
  initialize_variable_output();
  reset_variables_for_tests();
  // Tests create files without running commands: start with no cached view.
  reset_directories_for_tests();
}

// A fresh, empty target database.
inline void zeb_test_reset_files()
{
  hash_free(&files, 0);
  init_hash_files();
}
