// devsim boot's runs: one start of the updater on a simulated device, what it left in the
// device's logs, and the small text helpers the verdicts read the logs with.
#pragma once

#include <string>
#include <vector>

namespace devboot {

// The whole file (empty when it cannot be read; *exists tells which).
std::string ReadText(const std::string& path, bool* exists = nullptr);
std::vector<std::string> Lines(const std::string& text);
bool StartsWith(const std::string& s, const std::string& prefix);
// Whether a line holds `marker` (*at: the first such line).
bool Contains(const std::vector<std::string>& lines, const char* marker, size_t* at = nullptr);
// The console line that contains `marker`, from the marker on; "" when there is none.
std::string LineFrom(const std::vector<std::string>& console, const char* marker);

// The updater devsim starts by default: $UPDATER_BIN, or the one beside devsim (installed, or
// in the build tree).
std::string UpdaterPath();
// The next console number: one more than the highest console-N.log already there.
int NextConsole(const std::string& simDir);
// The runs started on the device so far (sim/runs), 0 before the first.
unsigned long long RunsSoFar(const std::string& root);

// What a run's end line says: the updater's code and the step it was in, or nothing when
// the run was cut off or refused its arguments.
struct Ended {
    bool recorded = false;
    int code = 0;
    std::string step;
};

struct Run {
    bool started = false;
    std::string startError;
    int exitStatus = -1;  // when it exited
    int signal = 0;       // when it was killed
    bool rebooted = false;
    std::string powerCut;  // "at write K" or "after write K" when a power cut ended it
    long waited = 0;       // seconds of waits recorded
    char flag = 0;         // first byte of the reboot flag, 0 when none
    std::string led;
    std::vector<std::string> console;
    std::vector<std::string> events;  // what this run added to sim/events.log
    Ended end;                        // how the updater says the run ended
    // What it cost the memory, from its line of sim/io.log; counted false when it appended
    // none (an updater without the account, a run killed by anything but a power cut).
    bool counted = false;
    unsigned long long written = 0, calls = 0, eraseBlocks = 0, read = 0;
};

// Runs `argv` once on the device in `root`, its console in the file `console`, and reads back
// what the run left: its events, its cost, the reboot flag and the LED.
Run RunOnce(const std::string& root, const std::vector<std::string>& argv,
            const std::string& console, bool realWaits);
// For the summary: ", wrote W bytes in C write calls (E erase blocks), read R bytes", or ""
// when the run was not counted.
std::string CostText(const Run& run);
// The reboot flag's first byte as the user reads it ("none", "1", "0x00").
std::string FlagText(char flag);

}  // namespace devboot
