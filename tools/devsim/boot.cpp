// devsim boot: runs the updater on a simulated device as the device's start-up would,
// again after every reboot while the reboot flag asks the update to continue.
#include <fcntl.h>
#include <signal.h>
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
#include <string>
#include <vector>

#include "platform/paths.h"
#include "tools/devsim/devsim.h"

namespace fs = std::filesystem;

namespace {

const char kUsage[] =
    "usage: devsim boot ROOT [--factory] PACKAGE\n"
    "Runs the updater on the simulated device in ROOT as the device's start-up does:\n"
    "'updater 0 PACKAGE' ('updater 1 PACKAGE' with --factory), and again after each run\n"
    "that rebooted with the reboot flag set, at most 8 runs. Each run's console goes to\n"
    "ROOT/sim/console-N.log (N counts on across invocations); one summary line is printed\n"
    "per run, then the outcome. Exit status 0 when the update ended normally, else 1.\n"
    "The updater is $UPDATER_BIN, or 'updater' next to devsim; $UPDATER_EXEC_WRAPPER, when\n"
    "set, is put in front of it (for example an emulator). UPDATER_SIM_INSTANT,\n"
    "UPDATER_SIM_POWER_CUT and UPDATER_SIM_BAD_SECTOR reach every run unchanged.\n";

constexpr int kMaxRuns = 8;

std::string ReadText(const std::string& path, bool* exists = nullptr) {
    std::ifstream in(path, std::ios::binary);
    if (exists != nullptr) *exists = bool(in);
    std::ostringstream s;
    if (in) s << in.rdbuf();
    return s.str();
}

std::string UpdaterPath() {
    const char* bin = std::getenv("UPDATER_BIN");
    if (bin != nullptr && *bin != '\0') return bin;
    char self[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "updater";
    self[n] = '\0';
    // Installed side by side, or in the build tree (tools/devsim/ and driver/).
    fs::path dir = fs::path(self).parent_path();
    for (const fs::path& p : {dir / "updater", dir / ".." / ".." / "driver" / "updater"}) {
        if (::access(p.c_str(), X_OK) == 0) return p.lexically_normal().string();
    }
    return (dir / "updater").string();
}

// The next console number: one more than the highest console-N.log already there.
int NextConsole(const std::string& simDir) {
    int highest = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(simDir, ec)) {
        std::string name = e.path().filename().string();
        if (name.rfind("console-", 0) != 0 || name.size() < 13 ||
            name.compare(name.size() - 4, 4, ".log") != 0) {
            continue;
        }
        std::string num = name.substr(8, name.size() - 12);
        if (num.empty() || num.find_first_not_of("0123456789") != std::string::npos) continue;
        highest = std::max(highest, std::atoi(num.c_str()));
    }
    return highest + 1;
}

std::string LedText(const std::string& raw, bool exists) {
    if (!exists) return "missing";
    std::string v = raw;
    while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
    if (v == "3") return "lit";
    if (v == "4") return "off";
    if (v == "5") return "flashing 1 Hz";
    if (v == "6") return "flashing 4 Hz";
    if (v.empty()) return "not set";
    return "mode '" + v + "'";
}

struct Run {
    bool started = false;
    std::string startError;
    int exitStatus = -1;  // when it exited
    int signal = 0;       // when it was killed
    bool rebooted = false;
    std::string powerCut;  // "write K" when a power cut ended it
    char flag = 0;         // first byte of the reboot flag, 0 when none
    std::string led;
};

Run RunOnce(const std::string& root, const std::vector<std::string>& argv,
            const std::string& console) {
    Run run;
    const std::string events = root + "/sim/events.log";
    struct stat st;
    off_t before = ::stat(events.c_str(), &st) == 0 ? st.st_size : 0;

    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        run.startError = std::strerror(errno);
        return run;
    }
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        int out = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = ::open("/dev/null", O_RDONLY);
        if (out < 0 || in < 0 || ::dup2(out, 1) < 0 || ::dup2(in, 0) < 0 ||
            ::setenv("UPDATER_SIM_ROOT", root.c_str(), 1) != 0) {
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
    do {
        got = ::read(report[0], &childErrno, sizeof childErrno);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    int ws = 0;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    if (got == sizeof childErrno) {
        run.startError = std::strerror(childErrno);
        return run;
    }
    run.started = true;
    if (WIFEXITED(ws)) run.exitStatus = WEXITSTATUS(ws);
    if (WIFSIGNALED(ws)) run.signal = WTERMSIG(ws);

    // What this run added to the device's timeline.
    std::string all = ReadText(events);
    std::istringstream lines(all.size() > size_t(before) ? all.substr(before) : std::string());
    std::string line;
    while (std::getline(lines, line)) {
        if (line == "sh 0\treboot") run.rebooted = true;
        if (line.rfind("power cut at ", 0) == 0) run.powerCut = line.substr(13);
    }
    std::string flag = ReadText(root + paths::kRebootFlag);
    run.flag = flag.empty() ? 0 : flag[0];
    bool ledExists = false;
    std::string led = ReadText(root + paths::kLedBrightness, &ledExists);
    run.led = LedText(led, ledExists);
    return run;
}

std::string FlagText(char flag) {
    if (flag == 0) return "none";
    if (flag >= 0x21 && flag < 0x7F) return std::string(1, flag);
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", static_cast<unsigned char>(flag));
    return buf;
}

}  // namespace

int devsim_boot(int argc, char** argv) {
    const char* rootArg = nullptr;
    const char* package = nullptr;
    bool factory = false;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--factory") {
            factory = true;
        } else if (a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "devsim boot: unknown option '%s' (try --help)\n", a.c_str());
            return 2;
        } else if (rootArg == nullptr) {
            rootArg = argv[i];
        } else if (package == nullptr) {
            package = argv[i];
        } else {
            std::fprintf(stderr, "devsim boot: one device and one package only, not also '%s'\n",
                         argv[i]);
            return 2;
        }
    }
    if (rootArg == nullptr || package == nullptr) {
        std::fputs("devsim boot: needs ROOT and PACKAGE (try --help)\n", stderr);
        return 2;
    }
    char real[PATH_MAX];
    struct stat st;
    if (::realpath(rootArg, real) == nullptr ||
        ::stat((std::string(real) + "/sim").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr,
                     "devsim boot: %s is not a simulated device (make one with devsim "
                     "create)\n",
                     rootArg);
        return 2;
    }
    const std::string root = real;

    // Checked here, not left to exec: behind an emulator the exec itself succeeds.
    const std::string updater = UpdaterPath();
    if (::access(updater.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "devsim boot: cannot start %s: %s\n", updater.c_str(),
                     std::strerror(errno));
        return 1;
    }
    std::vector<std::string> cmd = ExecWrapper();
    cmd.push_back(updater);
    cmd.push_back(factory ? "1" : "0");
    cmd.push_back(package);

    for (int n = 1; n <= kMaxRuns; ++n) {
        int number = NextConsole(root + "/sim");
        std::string consoleName = "sim/console-" + std::to_string(number) + ".log";
        Run run = RunOnce(root, cmd, root + "/" + consoleName);
        if (!run.started) {
            std::fprintf(stderr, "devsim boot: cannot start %s: %s\n", cmd[0].c_str(),
                         run.startError.c_str());
            return 1;
        }
        std::string line = "run " + std::to_string(n) + ": ";
        if (run.signal != 0) {
            line += "killed by signal " + std::to_string(run.signal);
            if (!run.powerCut.empty()) line += " (power cut at " + run.powerCut + ")";
        } else {
            line += "exit " + std::to_string(run.exitStatus);
            line += run.rebooted ? ", rebooted" : ", no reboot";
            line += ", reboot flag " + FlagText(run.flag);
            if (!run.rebooted) line += ", LED " + run.led;
        }
        bool continues = run.signal == 0 && run.rebooted && run.flag == '1';
        if (continues && n < kMaxRuns) line += ": update continues";
        std::printf("%s [%s]\n", line.c_str(), consoleName.c_str());

        if (run.signal != 0) {
            if (!run.powerCut.empty()) {
                std::printf("run killed (power cut at %s)\n", run.powerCut.c_str());
            } else {
                std::printf("run killed by signal %d\n", run.signal);
            }
            return 1;
        }
        if (continues) continue;
        if (run.rebooted) {
            std::printf("update over after %d run%s: device rebooted into its system\n", n,
                        n == 1 ? "" : "s");
            return 0;
        }
        if (run.led == "lit") {
            std::puts("LED lit: factory update succeeded");
            return 0;
        }
        if (run.led == "flashing 4 Hz") {
            std::puts("LED flashing fast: factory update failed");
            return 1;
        }
        std::printf(
            "updater ended without a reboot (exit %d): device stays in the update "
            "environment\n",
            run.exitStatus);
        return run.exitStatus == 0 ? 0 : 1;
    }
    std::printf("update did not finish: the device still reboots into the update after %d runs\n",
                kMaxRuns);
    return 1;
}

std::vector<std::string> ExecWrapper() {
    std::vector<std::string> out;
    const char* text = std::getenv("UPDATER_EXEC_WRAPPER");
    std::istringstream in(text != nullptr ? text : "");
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}
