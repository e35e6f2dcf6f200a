// A helper program beside TSUBAME, and the private directory it writes in.
//
// One helper at a time runs as a child on pipes of its own: what it writes
// to its standard output is read here, what is written here reaches its
// standard input, and its standard error comes on a third pipe. It runs
// with an argument vector (no shell) in a directory given, in a process
// group of its own, so that ending it ends whatever it started. Every call
// returns at once; a halt (cpu_halt) wakes when the helper has output, has
// ended, or takes input that it refused before. Signals that end TSUBAME end
// the helper too.
//
// Paths are DOS paths as the program builds them (Shift-JIS, "\" or "/").
#pragma once

#include <cstdint>

// helper_start's results.
constexpr int helper_started = 0;
constexpr int helper_missing = -1;  // no such program on the PATH
constexpr int helper_failed = -2;   // pipes or the child could not be made

// Starts argv[0], looked up on the PATH, with argv (null-terminated, at most
// 128, Shift-JIS like the paths) in dir ("" for the current directory).
// A helper still running is ended first.
int helper_start(const char* dir, const char* const* argv);
// Whether argv0 is a program on the PATH that could be run.
bool helper_exists(const char* argv0);
// Up to n bytes of the helper's standard output: the count, 0 when none is
// there now, -1 once it is closed (the helper ended) or none runs.
int helper_read(uint8_t* buf, int n);
// The same for its standard error.
int helper_read_err(uint8_t* buf, int n);
// As many of buf's n bytes as its standard input takes now: the count, 0
// when the pipe is full (a halt then wakes when it has room), -1 once the
// helper no longer reads it.
int helper_write(const uint8_t* buf, int n);
// Its standard input closed: it reads the end of its input.
void helper_close_input();
// Whether a helper was started and has not been reaped yet.
bool helper_running();
// Its exit status once it ended and its output pipes are closed: 0-255, or
// 128 + the signal that ended it; -1 while it runs (or none was started).
int helper_status();
// Ends it: SIGTERM to its group, SIGKILL a moment later if it is still
// there, then reaped. Harmless when none runs.
void helper_stop();

// ---- the quarantine: a private directory for what a host sends ------------

// Makes a fresh directory, mode 0700, inside dir (created when missing):
// its path (DOS, Shift-JIS) into buf, 0; -1 when it cannot be made.
int quarantine_make(const char* dir, char* buf, int size);
// The entries of a directory, one by one: 0 and the next entry's name
// (Shift-JIS) in name and whether it is a regular file of its own (not a
// link), -1 after the last. The first call with *cursor 0 starts a listing;
// a listing ended early is ended with quarantine_list_end.
struct quarantine_entry {
    char name[256];
    bool regular;
};
int quarantine_list(const char* dir, void** cursor, quarantine_entry* entry);
void quarantine_list_end(void** cursor);
// Moves the regular file from (never a link) to the new name to (which
// must not exist: nothing is replaced, no link at to is followed), leaving
// it readable and writable only, without an execute or set-id bit.
// 0; -1 when to exists; -2 on another failure.
int quarantine_move(const char* from, const char* to);
// Removes dir and everything in it, links as links. 0, -1 on a failure.
int quarantine_remove(const char* dir);
