// What a console program needs of its terminal: a word when the user presses
// Ctrl-C, whether its output goes to a terminal, and text written so that a
// terminal shows it (UTF-8 on Linux; a Windows console takes wide text).
#pragma once

#include <string>

// Installs the handler of a keyboard interrupt: SIGINT (and SIGTERM) on
// Linux; Ctrl-C, Ctrl-Break and closing the console window on Windows. The
// first interrupt calls onInterrupt with the exit code the shell gives a
// process so ended (130 for SIGINT and Ctrl-C, 143 for SIGTERM); it must do
// no more than store to a lock-free atomic (on Linux it runs inside a signal
// handler); a second one ends the process the system's way. A closed pipe
// on stdout or stderr no longer ends the process either: PlatformWriteConsole
// says so instead.
void PlatformWatchInterrupt(void (*onInterrupt)(int exitCode));

enum ConsoleStream { kConsoleOut = 1, kConsoleErr = 2 };

// True when the stream is a terminal (a console window on Windows), not a
// file or a pipe.
bool PlatformIsTerminal(ConsoleStream stream);

// The width of the terminal in columns, 0 when the stream is no terminal or
// the width cannot be told.
size_t PlatformTerminalWidth(ConsoleStream stream);

// Writes UTF-8 text as it is to a file or pipe, and so that it shows right on
// a terminal. Flushed at once. False when the stream has no reader any more
// (a pipe whose reader ended), or cannot be written to.
bool PlatformWriteConsole(ConsoleStream stream, const std::string& utf8);
