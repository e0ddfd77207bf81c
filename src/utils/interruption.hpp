#pragma once
// Stopping long native loops on the user's request (Ctrl-C). The core does not know who asks:
// whoever embeds it installs a check that throws when the work should stop, and long loops
// call pollInterrupt() every so often.
namespace utils {

//! Throws when the current operation should stop; called on the thread that started it.
using InterruptCheck = void (*)();

//! Installs the check (nullptr: none). Called once, before any operation runs.
void setInterruptCheck(InterruptCheck check);

//! Runs the installed check at most every few tens of milliseconds, and only on the thread
//! that started the operation (OpenMP thread 0): worker threads return at once, and a loop
//! that shares work with them stops them through its own failure handling. Cheap enough
//! to call once per unit of work of a microsecond or more.
void pollInterrupt();

}  // namespace utils
