// The waveform hook's pure parts: reading "wfconf.ini" text into environment entries and
// building the command line of the waveform tool. Nothing here touches a file, the
// environment or the shell, so the parts can be tested and fuzzed on their own.
#pragma once

#include <cstddef>

namespace wf {

// Only this many bytes of "wfconf.ini" are read.
constexpr size_t kConfigMax = 2048;
// The tool's command line with its terminating zero.
constexpr size_t kCommandMax = 256;

// Calls fn for every line of text, in order. Lines end at any run of CR and LF
// characters, so empty lines never reach fn; a last line without a line end counts.
// The line is not zero-terminated: length bytes from line. Returns the number of lines.
using LineFn = void (*)(const char* line, size_t length, void* context);
size_t ForEachLine(const char* text, size_t length, LineFn fn, void* context);

// A name the environment can hold: [A-Za-z_][A-Za-z0-9_]*.
bool IsValidName(const char* name, size_t length);

// A name that would change what the shell, the C library or the simulator do for every
// later command (PATH, IFS, LD_*, ...). Such names are never taken from the file.
bool IsRefusedName(const char* name, size_t length);

enum class Entry {
    kOk,       // NAME=VALUE with a valid name that may be set
    kNoName,   // no "=", the text before it is not a valid name, or a zero byte in the line
    kRefused,  // a valid name that may not be set
};
// Checks one line; *nameLength gets the length of the text before the first "=" (the
// whole line when there is none).
Entry CheckEntry(const char* line, size_t length, size_t* nameLength);

// Writes "update-wf '/mnt/updatesd/WBF' '/mnt/updatesd/INFO'" and, when cmd is not null,
// " '/mnt/updatesd/CMD'" into out (outSize bytes, zero-terminated). Every path is one
// single-quoted shell word, a ' inside it written as '\''. Returns false, with out
// holding "", when the line would not fit out (more than outSize - 1 characters).
bool BuildCommand(const char* wbf, const char* info, const char* cmd, char* out, size_t outSize);

}  // namespace wf
