// ROOT/sim/boot.log read back, for devsim report.
#include "tools/devsim/boot_log.h"

#include <cstdlib>

#include "tools/devsim/boot_run.h"

using devboot::Lines;
using devboot::ReadText;

// Splits each line of the log at its first two tabs into run number, console number and text, so
// later tabs stay in the text; a line that breaks this form is skipped and reading goes on with
// the next.
std::vector<BootLine> ReadBootLog(const std::string& root) {
    std::vector<BootLine> out;
    for (const std::string& line : Lines(ReadText(root + kBootLog))) {
        const size_t a = line.find('\t');
        const size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
        if (b == std::string::npos) continue;
        const std::string run = line.substr(0, a), console = line.substr(a + 1, b - a - 1);
        // Nine digits at most keep the console number within the range of int for atoi.
        if (run.empty() || console.empty() ||
            run.find_first_not_of("0123456789") != std::string::npos ||
            console.find_first_not_of("0123456789") != std::string::npos || console.size() > 9) {
            continue;
        }
        out.push_back({std::strtoull(run.c_str(), nullptr, 10), std::atoi(console.c_str()),
                       line.substr(b + 1)});
    }
    return out;
}
