// The POSIX machine's DOS system services (clocks, the lead-byte table, the
// program's path, the environment, child processes, the critical-error hook,
// the program's end): what they keep between calls.
#pragma once

// Forgets the cached program path, lets the next lead-byte query take the
// user's locale again if the locale is still "C", and removes the
// critical-error handler. For tests.
void dos_system_reset();

// Takes the character set and the system's messages from the user's locale:
// all the program uses of it.
void dos_take_user_locale();
