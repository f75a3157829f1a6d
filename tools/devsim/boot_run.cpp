// devsim boot's runs: one start of the updater, and what it left in the device's logs.
#include "tools/devsim/boot_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/paths.h"
#include "platform/sim/events.h"

namespace fs = std::filesystem;

namespace devboot {

namespace {

// Starts the updater as a child process and turns what it leaves under the root into a Run.
// RunOnce notes the sizes of two logs before the start, waits for the child to end, then parses
// what lies beyond those sizes, so lines of earlier runs are not counted again. A missing file
// reads as empty text throughout, which the parsing takes as nothing recorded.
std::string LedText(const std::string& raw, bool exists) {
    if (!exists) return "missing";
    // Trailing newlines and spaces go first, so "3\n" matches "3", and a file holding nothing else
    // counts as not set.
    std::string v = raw;
    while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
    if (v == "3") return "lit";
    if (v == "4") return "off";
    if (v == "5") return "flashing 1 Hz";
    if (v == "6") return "flashing 4 Hz";
    if (v.empty()) return "not set";
    return "mode '" + v + "'";
}

// A later matching line overwrites an earlier one, so the last end line decides; with no match,
// recorded stays false.
Ended EndOf(const std::vector<std::string>& events) {
    Ended e;
    for (const std::string& line : events) {
        if (!StartsWith(line, simev::kEndPrefix)) continue;
        char step[64] = {};
        int code = 0;
        // One converted field is enough: a line with a code but no step still counts, and the
        // zeroed buffer then gives an empty step.
        if (std::sscanf(line.c_str(), simev::kEndFormat, &code, step) < 1) continue;
        e.recorded = true;
        e.code = code;
        e.step = step;
    }
    return e;
}

// The run's line of sim/io.log, when it appended one.
void TakeCost(const std::string& added, Run* run) {
    for (const std::string& line : Lines(added)) {
        unsigned long long n, w, c, e, r, m, f;
        // All seven fields must parse before anything is stored, so a partly written line leaves
        // the run uncounted.
        if (std::sscanf(line.c_str(), simev::kAccountFormat, &n, &w, &c, &e, &r, &m, &f) != 7) {
            continue;
        }
        run->counted = true;
        run->written = w;
        run->calls = c;
        run->eraseBlocks = e;
        run->read = r;
    }
}

}  // namespace

std::string ReadText(const std::string& path, bool* exists) {
    std::ifstream in(path, std::ios::binary);
    // Taken from the open, before reading, so that an empty file still counts as existing.
    if (exists != nullptr) *exists = bool(in);
    std::ostringstream s;
    if (in) s << in.rdbuf();
    return s.str();
}

// A final newline adds no empty line: "a\nb\n" gives two lines, and so does "a\nb".
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

bool StartsWith(const std::string& s, const std::string& prefix) {
    // compare stops at the end of s, so a text shorter than the prefix is simply unequal.
    return s.compare(0, prefix.size(), prefix) == 0;
}

bool Contains(const std::vector<std::string>& lines, const char* marker, size_t* at) {
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(marker) != std::string::npos) {
            if (at != nullptr) *at = i;
            return true;
        }
    }
    return false;
}

std::string LineFrom(const std::vector<std::string>& console, const char* marker) {
    size_t at = 0;
    if (!Contains(console, marker, &at)) return std::string();
    return console[at].substr(console[at].find(marker));
}

std::string UpdaterPath() {
    const char* bin = std::getenv("UPDATER_BIN");
    if (bin != nullptr && *bin != '\0') return bin;
    char self[PATH_MAX];
    // readlink writes no terminating zero, hence the byte kept back for it.
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "updater";
    self[n] = '\0';
    // Installed side by side, or in the build tree (tools/devsim/ and driver/). Links
    // resolved: an emulator may report the path devsim was started by.
    std::error_code ec;
    fs::path exe = fs::canonical(self, ec);
    fs::path dir = (ec ? fs::path(self) : exe).parent_path();
    // From X/tools/devsim the second candidate is X/driver/updater once the ".." parts are folded.
    for (const fs::path& p : {dir / "updater", dir / ".." / ".." / "driver" / "updater"}) {
        if (::access(p.c_str(), X_OK) == 0) return p.lexically_normal().string();
    }
    return (dir / "updater").string();
}

int NextConsole(const std::string& simDir) {
    int highest = 0;
    std::error_code ec;
    // With ec given, a folder that cannot be opened yields no entries instead of throwing, and the
    // result is 1.
    for (const auto& e : fs::directory_iterator(simDir, ec)) {
        std::string name = e.path().filename().string();
        // 13 is the shortest valid length: 8 for "console-", one digit, 4 for ".log". For
        // console-12.log, 14 long, the number is the 2 characters from position 8.
        if (name.rfind("console-", 0) != 0 || name.size() < 13 ||
            name.compare(name.size() - 4, 4, ".log") != 0) {
            continue;
        }
        std::string num = name.substr(8, name.size() - 12);
        if (num.empty() || num.find_first_not_of("0123456789") != std::string::npos) continue;
        // The highest number counts, not how many files there are: with 1 and 7 present the next
        // is 8, so gaps are not refilled.
        highest = std::max(highest, std::atoi(num.c_str()));
    }
    return highest + 1;
}

unsigned long long RunsSoFar(const std::string& root) {
    return std::strtoull(ReadText(root + "/sim/runs").c_str(), nullptr, 10);
}

std::string CostText(const Run& run) {
    if (!run.counted) return std::string();
    return ", wrote " + std::to_string(run.written) + " bytes in " + std::to_string(run.calls) +
           " write call" + (run.calls == 1 ? "" : "s") + " (" + std::to_string(run.eraseBlocks) +
           " erase block" + (run.eraseBlocks == 1 ? "" : "s") + "), read " +
           std::to_string(run.read) + " bytes";
}

Run RunOnce(const std::string& root, const std::vector<std::string>& argv,
            const std::string& console, bool realWaits) {
    Run run;
    const std::string events = root + "/sim/events.log";
    const std::string ioLog = root + simev::kIoLog;
    struct stat st;
    // A log that does not exist yet counts as size 0, so all of it will belong to this run.
    off_t before = ::stat(events.c_str(), &st) == 0 ? st.st_size : 0;
    const off_t ioBefore = ::stat(ioLog.c_str(), &st) == 0 ? st.st_size : 0;

    // The pointers refer to argv's own strings, which must stay unchanged until the exec; argv
    // needs at least one entry, since args[0] names the program.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int report[2];
    // Close-on-exec makes the pipe tell the two outcomes apart: a successful exec closes the
    // child's write end silently, a failed one leaves it open to send errno.
    if (::pipe2(report, O_CLOEXEC) != 0) {
        run.startError = std::strerror(errno);
        return run;
    }
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        int out = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = ::open("/dev/null", O_RDONLY);
        // Done in the child, so devsim's own streams and environment stay as they were. Standard
        // error is not redirected and does not reach the console file.
        bool ok = out >= 0 && in >= 0 && ::dup2(out, 1) >= 0 && ::dup2(in, 0) >= 0 &&
                  ::setenv("UPDATER_SIM_ROOT", root.c_str(), 1) == 0 &&
                  (realWaits ? ::unsetenv("UPDATER_SIM_INSTANT")
                             : ::setenv("UPDATER_SIM_INSTANT", "1", 1)) == 0;
        if (!ok) {
            int e = errno;
            ssize_t w = ::write(report[1], &e, sizeof e);
            (void)w;
            ::_exit(127);
        }
        ::close(out);
        ::close(in);
        ::execvp(args[0], args.data());
        int e = errno;
        ssize_t w = ::write(report[1], &e, sizeof e);
        (void)w;
        ::_exit(127);
    }
    ::close(report[1]);
    if (pid < 0) {
        run.startError = std::strerror(errno);
        ::close(report[0]);
        return run;
    }
    int childErrno = 0;
    ssize_t got;
    // Waits for end of file (0 bytes) or an errno. The parent has closed its own write end by now;
    // otherwise end of file would never come.
    do {
        got = ::read(report[0], &childErrno, sizeof childErrno);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    int ws = 0;
    // Reaps the child even when its exec failed, and retries when a signal interrupts the wait.
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    // A whole int arrived, so the updater never ran: the logs are left unread and started stays
    // false.
    if (got == sizeof childErrno) {
        run.startError = std::strerror(childErrno);
        return run;
    }
    run.started = true;
    if (WIFEXITED(ws)) run.exitStatus = WEXITSTATUS(ws);
    if (WIFSIGNALED(ws)) run.signal = WTERMSIG(ws);

    std::string all = ReadText(events);
    // With 500 bytes before and 620 now, the last 120 are this run's; a log that did not grow
    // gives no events.
    run.events = Lines(all.size() > size_t(before) ? all.substr(before) : std::string());
    for (const std::string& line : run.events) {
        if (line == "sh 0\treboot") run.rebooted = true;
        // 10 is the length of "power cut ", so "power cut at write 5" leaves "at write 5".
        if (StartsWith(line, "power cut ")) run.powerCut = line.substr(10);
        // Waits add up: "wait 3" and "wait 10" make 13.
        if (StartsWith(line, "wait ")) run.waited += std::atol(line.c_str() + 5);
    }
    run.end = EndOf(run.events);
    run.console = Lines(ReadText(console));
    const std::string io = ReadText(ioLog);
    TakeCost(io.size() > size_t(ioBefore) ? io.substr(ioBefore) : std::string(), &run);
    std::string flag = ReadText(root + paths::kRebootFlag);
    run.flag = flag.empty() ? 0 : flag[0];
    bool ledExists = false;
    std::string led = ReadText(root + paths::kLedBrightness, &ledExists);
    run.led = LedText(led, ledExists);
    return run;
}

std::string FlagText(char flag) {
    if (flag == 0) return "none";
    // Visible ASCII is shown as itself; a space, a control character or a byte from 0x7F up is
    // shown in hex, a newline as 0x0A.
    if (flag >= 0x21 && flag < 0x7F) return std::string(1, flag);
    char buf[8];
    // Without the cast, a byte such as 0xFF could be sign-extended where char is signed and print
    // as 0xFFFFFFFF, cut short by the buffer.
    std::snprintf(buf, sizeof buf, "0x%02X", static_cast<unsigned char>(flag));
    return buf;
}

}  // namespace devboot
