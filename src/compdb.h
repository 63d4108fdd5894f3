// The compilation database (--compile-commands): an entry for every recipe
// command that compiles a C, C++ or assembler source, in the JSON format
// that clang tools read.
#pragma once

#include <string>
#include <vector>

struct build_log;
struct log_record;

// Set once the database is being recorded; every hook is behind it.
extern bool recording_compile_commands;
// The option's value (an absolute path once the log is open).
extern char *compile_commands_file;
extern struct build_log compdb_log;

// A command about to run (or, under -n, to be shown): its argument vector
// as built, either run directly or a shell given the command text.
void compdb_note(char *const *argv);

// Whether word names a compiler: gcc, g++, cc, c++, clang or clang++, with
// a target prefix and a version suffix allowed.
bool compdb_is_compiler(const char *word);
// Whether name ends in a C, C++ or assembler source suffix.
bool compdb_is_source_name(const char *name);

// No command directory and no queued entries (start-up and tests).
void compdb_reset();

// Build-log hooks: the entries of the database as the build found it, and
// the merged file.
void compdb_seed();
std::string compdb_merge(std::vector<log_record> &records);
