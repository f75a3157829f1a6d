// Every line the simulated device writes to ROOT/sim/events.log and ROOT/sim/io.log, in
// one place.
//
// The simulator writes them with these formats; devsim boot and the tests read them
// back with the same constants, so a line cannot drift between writer and readers.
// Each line is one event; the line end is added by the writer.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

// Kept as macros too, so prefixes and whole formats are built from the same text.
#define SIMEV_SHELL "sh "
#define SIMEV_POWER_CUT "power cut "

namespace simev {

// A flush of the file-system buffers.
constexpr char kSync[] = "sync";
// A wait: the seconds.
constexpr char kWaitFormat[] = "wait %u";
// A shell command has ended: the shell's exit status (-1 when none could be had), a tab,
// the logical command text.
constexpr char kShellPrefix[] = SIMEV_SHELL;
constexpr char kShellFormat[] = SIMEV_SHELL "%d\t%s";
// A flush of one descriptor of the built-in memory: the logical path it was opened with,
// the result (0 or -1).
constexpr char kFlushFormat[] = "flush %s -> %d";
// The partition-table re-read request: the logical path, the result (0 or -1).
constexpr char kRrPartFormat[] = "BLKRRPART %s -> %d";
// A power cut ends the run; what follows the prefix says which kind and at which write.
constexpr char kPowerCutPrefix[] = SIMEV_POWER_CUT;
constexpr char kPowerCutAtFormat[] = SIMEV_POWER_CUT "at write %llu";            // torn write
constexpr char kPowerCutAfterFormat[] = SIMEV_POWER_CUT "after write %llu";      // after a write
constexpr char kPowerCutGarbleFormat[] = SIMEV_POWER_CUT "garbling write %llu";  // garbled

// How a run ended, written once at its one way out: the updater's result code (1 the
// successful end, a negative code the failed end, 2 the wrong-package stop, 3 the mid-way
// reboot, 4 the voltage-adjustment stop) and the step it was in. A run that leaves no such
// line was cut off (a power cut, a signal) or refused its arguments.
#define SIMEV_END "end "
constexpr char kEndPrefix[] = SIMEV_END;
constexpr char kEndFormat[] = SIMEV_END "%d %s";

// An image on its way into its region: its kind's tag, then "begin" just before its first
// write and "done" once it is read back from the memory itself. Begun and not done (a power
// cut, a failure), the region holds part of the old image and part of the new one.
#define SIMEV_IMAGE "image "
constexpr char kImagePrefix[] = SIMEV_IMAGE;
constexpr char kImageFormat[] = SIMEV_IMAGE "%s %s";

// ROOT/sim/io.log, one line at the end of each run: what it cost the built-in memory. The
// run number, the bytes and calls written, the erase blocks those writes touched, the bytes
// read (of them medium reads) and the descriptor flushes.
constexpr char kIoLog[] = "/sim/io.log";
constexpr char kAccountFormat[] =
    "run %llu: written %llu bytes in %llu calls, erase blocks %llu, read %llu bytes (medium "
    "%llu), flushes %llu";
// The memory's erase block, the unit the account counts touched blocks in.
constexpr unsigned long long kEraseBlock = 512 * 1024;

// One line from a format above, without its line end (for readers building the lines
// they expect).
inline std::string Line(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline std::string Line(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    char text[4096];
    int n = std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (n < 0) return std::string();
    return std::string(text, static_cast<size_t>(n) < sizeof text ? n : sizeof text - 1);
}

}  // namespace simev
