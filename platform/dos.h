// The DOS services TSUBAME uses: files, directory search, clocks, the
// lead-byte table, the environment, child processes, the console streams and
// the critical-error hook.
//
// Paths are DOS paths as the program builds them: "\" or "/" separators and
// an optional drive "X:" (dropped: its root is the file system's root).
// Names are Shift-JIS bytes; on the file system they are UTF-8.
//
// Every operation reports failure by its result (-1 or null). Where a file
// operation fails because of the device (read-only file system, I/O error,
// no medium, disk full ...) the installed critical-error handler is called
// with the DOS critical-error code first, then the operation fails.
#pragma once

#include <cstdint>

// ---- files ----------------------------------------------------------------

struct dos_file;  // an open file

// mode as the C library's: "r" (text: CR bytes dropped, 1Ah ends the file),
// "rb", "r+b", "wb", "w+b", "ab". Null when it cannot be opened. Letters
// after it for a name that someone else chose (a host's):
//   "x" (with "w") create new, as DOS function 5Bh: fails when anything has
//       the name, a link too, dangling or not;
//   "p" an ordinary file only: a FIFO, device or directory there is refused
//       without being opened, and the open never waits;
//   "n" the name's own entry only: a link there is refused, not followed.
dos_file* dos_open(const char* path, const char* mode);
int dos_close(dos_file* f);  // 0, -1 when buffered data could not be written
// Writes what the file's buffer holds; 0, -1 on an error.
int dos_flush(dos_file* f);
// The next byte, or -1 at end of file or on an error.
int dos_getc(dos_file* f);
// Bytes read (0 at end of file), -1 on an error.
int32_t dos_read(dos_file* f, void* buf, int32_t n);
// Bytes written, -1 on an error.
int32_t dos_write(dos_file* f, const void* buf, int32_t n);
// whence: 0 from the start, 1 from the current position, 2 from the end.
// The new position, -1 on an error.
int32_t dos_seek(dos_file* f, int32_t offset, int whence);
// Non-zero once a read met the end of the file.
int dos_eof(dos_file* f);
// The file's date and time words (the modification time, local time).
int dos_get_file_time(dos_file* f, uint16_t* date, uint16_t* time);
// Sets them; they take effect on the file at once and survive dos_close.
int dos_set_file_time(dos_file* f, uint16_t date, uint16_t time);

// Attribute bits of what has the name, as function 43h gives them, for the
// name's own entry (a link is not followed); -1 when nothing has it.
constexpr int dos_attr_directory = 0x10;
constexpr int dos_attr_special = 0x40;  // no ordinary file: a link, FIFO, device ...
int dos_get_attributes(const char* path);
// Removes the name's entry (a link itself, never what it points to).
int dos_delete(const char* path);
int dos_rename(const char* from, const char* to);
// Makes the directory (its parent must be there); 0, or -1 when it cannot
// be made or something already has the name.
int dos_make_dir(const char* path);
// A fresh 8.3 name that does not exist yet in the directory dir (a DOS
// path ending in a separator; null or "" for the current directory),
// written into buf alone (NUL-terminated); 0, or -1 when none could be made.
int dos_temp_name(const char* dir, char* buf, int size);

// ---- directory search -----------------------------------------------------

struct dos_find_block {
    char name[256];  // the name found, Shift-JIS, NUL-terminated
    uint32_t size;
    uint16_t date;
    uint16_t time;
    void* search;  // the search in progress (owned by the machine)
};

// DOS wildcards: "*.*" matches every name with or without a dot, "AB*"
// every name beginning with AB, "?" one character. Ordinary files only (no
// directories, no hidden dot-files). 0 and the first match in block, or -1
// when nothing matches (the search is then finished).
int dos_find_first(const char* pattern, dos_find_block* block);
// 0 and the next match, or -1 when there is none (the search is finished).
int dos_find_next(dos_find_block* block);
// Ends a search early; harmless on a finished or never started block.
void dos_find_close(dos_find_block* block);

// ---- clocks ---------------------------------------------------------------

struct dos_time_of_day {
    uint8_t hour, minute, second, hundredths;
};
struct dos_date {
    uint16_t year;
    uint8_t month, day;
};
dos_time_of_day dos_get_time();
dos_date dos_get_date();
// The date and the time of day to the millisecond, from one reading of the
// clock (the DOS call counts only hundredths).
struct dos_clock_ms {
    dos_date date;
    uint32_t ms_of_day;  // 0 to 86 399 999
};
dos_clock_ms dos_get_clock_ms();

// ---- system ---------------------------------------------------------------

// The first word of the double-byte lead-byte table: low byte the first
// byte of the first range, high byte its last; 0 when the terminal cannot
// show Japanese.
uint16_t dos_dbcs_first_word();
// The program's own path: its home directory with "TSUBAME.EXE", Shift-JIS,
// with "/" separators (which DOS takes as well as "\").
const char* dos_program_path();
char dos_switch_char();  // '-' here: "-c" stands in for "/C"
// An environment variable (COMSPEC is the user's shell), or null.
const char* dos_getenv(const char* name);
// Runs program with argv (null-terminated) as a child process and waits for
// it; the child has the terminal meanwhile, and the serial lines and the
// tick are still served. The child's exit status, or -1 when it could not
// be run.
int dos_exec(const char* program, const char* const* argv);

using critical_handler_fn = void (*)(int code);
void dos_set_critical_handler(critical_handler_fn handler);

// Ends the program with the status. Open files are flushed and closed,
// the user's terminal is restored; the modem lines stay as they are.
[[noreturn]] void dos_exit(int status);

// ---- console streams ------------------------------------------------------

// Writes Shift-JIS text to the standard output (stream 1) or error (2)
// stream, converted to the terminal's encoding. A byte that could act on
// the terminal (a control byte other than tab and LF, DEL, a byte that makes
// no Shift-JIS character) is shown as \xNN: the names a message holds come
// from outside, and none may set a title or move the cursor. The TSUBAME
// screen gives the terminal back first.
void con_write(int stream, const char* text, int len);
void con_puts(int stream, const char* text);  // NUL-terminated
// Clears the terminal, as ESC "[2J" does on the console; a file or pipe
// gets nothing.
void con_clear(int stream);
