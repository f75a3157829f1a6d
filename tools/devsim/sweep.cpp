// devsim sweep: a maker's own update cut at every write call on copies of a simulated
// device, each copy then powered on with no one at hand and, where needed, updated again by
// a person; the points counted by what became of the device.
#include "tools/devsim/sweep.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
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
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "package/module_kind.h"
#include "platform/paths.h"
#include "platform/sim/events.h"
#include "platform/sim/sim.h"
#include "tools/devsim/boot_run.h"
#include "tools/devsim/devsim.h"
#include "tools/devsim/run_records.h"

namespace fs = std::filesystem;

namespace {

const char kUsage[] =
    "usage: devsim sweep DEVICE PACKAGE [--updater PATH] [--factory] [--points N] [--json]\n"
    "                    [-o REPORT.html]\n"
    "Cuts the power during the update of DEVICE with PACKAGE (as devsim boot names it, for\n"
    "example /mnt/updatesd/update.pkg) at every write call of the update, or at N of them\n"
    "spread evenly, in both cache models and with every kind of cut, each on a copy of the\n"
    "device as it is (in a temporary folder; DEVICE itself is left as it is). Each copy is\n"
    "then powered on with no one at hand (devsim start) and, where that does not end the\n"
    "update, the update is run again (devsim boot). Prints a table of the points by outcome:\n"
    "resumed by itself, finished by a person, starts the old system, starts nothing,\n"
    "stranded (a torn system started, or the package can no longer be installed).\n"
    "  --updater PATH the updater program (as for devsim boot)\n"
    "  --factory      the update in factory mode\n"
    "  --points N     cut at N write calls spread evenly over the update, not at every one\n"
    "  --json         the points as JSON on standard output instead of the table\n"
    "  -o FILE.html   a page of the sweep: the outcomes over the write calls, each bad point\n"
    "                 linked to the devsim report page of its kept device copy (kept in\n"
    "                 FILE-points/ beside the page)\n"
    "Without -o the copies of bad points are kept in the temporary folder, which is named.\n"
    "Exit status 0 when no point ends stranded, 1 when one does (or a cut asked for did not\n"
    "happen, or the update fails without a cut), 2 for bad arguments.\n";

struct CutKind {
    const char* id;
    const char* variable;
    const char* text;
};
const CutKind kCuts[] = {
    {"torn", "UPDATER_SIM_POWER_CUT", "the write stores half of its bytes, then the cut"},
    {"after", "UPDATER_SIM_POWER_CUT_AFTER", "the write stores all of its bytes, then the cut"},
    {"garble", "UPDATER_SIM_POWER_CUT_GARBLE", "the write's sectors garbled, then the cut"},
};
const char* const kModels[] = {"durable", "volatile"};

// The variables that would change a run of the sweep behind its back.
const char* const kFaults[] = {"UPDATER_SIM_POWER_CUT", "UPDATER_SIM_POWER_CUT_AFTER",
                               "UPDATER_SIM_POWER_CUT_GARBLE", "UPDATER_SIM_GARBLE_ERASE_BLOCK",
                               "UPDATER_SIM_CACHE"};

using devboot::ReadText;
using devboot::RunsSoFar;

std::string LastLine(const std::string& text) {
    std::istringstream in(text);
    std::string line, last;
    while (std::getline(in, line)) {
        if (!line.empty()) last = line;
    }
    return last;
}

// One file copied with its holes: the memory's image is mostly unwritten, and a point's copy
// must not cost its whole size. A clone where the file system makes them.
bool CopyFile(const std::string& from, const std::string& to, std::string* error) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (in < 0 || ::fstat(in, &st) != 0) {
        *error = from + ": " + std::strerror(errno);
        if (in >= 0) ::close(in);
        return false;
    }
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
    if (out < 0) {
        *error = to + ": " + std::strerror(errno);
        ::close(in);
        return false;
    }
    bool ok = ::ioctl(out, FICLONE, in) == 0;
    if (!ok) {
        ok = true;
        std::vector<char> buf(1 << 20);
        off_t at = 0;
        while (ok && at < st.st_size) {
            off_t data = ::lseek(in, at, SEEK_DATA);
            if (data < 0) break;  // only a hole is left
            off_t hole = ::lseek(in, data, SEEK_HOLE);
            if (hole < 0) hole = st.st_size;
            for (off_t p = data; ok && p < hole;) {
                const ssize_t n = ::pread(in, buf.data(),
                                          size_t(std::min<off_t>(hole - p, off_t(buf.size()))), p);
                ok = n > 0 && ::pwrite(out, buf.data(), size_t(n), p) == n;
                p += n > 0 ? n : 0;
            }
            at = hole;
        }
        ok = ok && ::ftruncate(out, st.st_size) == 0;
    }
    if (!ok) *error = to + ": " + std::strerror(errno);
    ::fchmod(out, st.st_mode & 07777);
    ::close(in);
    ::close(out);
    return ok;
}

bool CopyTree(const std::string& from, const std::string& to, std::string* error) {
    std::error_code ec;
    fs::create_directories(to, ec);
    if (ec) {
        *error = to + ": " + ec.message();
        return false;
    }
    for (auto it = fs::recursive_directory_iterator(from, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::path rel = fs::relative(it->path(), from);
        const std::string target = (fs::path(to) / rel).string();
        if (it->is_symlink()) {
            fs::copy_symlink(it->path(), target, ec);
        } else if (it->is_directory()) {
            fs::create_directories(target, ec);
        } else if (it->is_regular_file()) {
            if (!CopyFile(it->path().string(), target, error)) return false;
        }
        if (ec) break;
    }
    if (ec) *error = from + ": " + ec.message();
    return !ec;
}

// fn in a child process with its standard output and error going to `log`; its status
// (128 + the signal's number when one ended it). A child of its own keeps the variables a
// run sets, and devsim's own verbs, away from the sweep and from each other.
int InChild(const std::string& log, const std::function<int()>& fn) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(127);
        const int rc = fn();
        std::fflush(nullptr);
        ::_exit(rc & 0xFF);
    }
    if (pid < 0) return -1;
    int ws = 0;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
}

int Verb(int (*verb)(int, char**), std::vector<std::string> args) {
    std::vector<char*> raw;
    for (std::string& a : args) raw.push_back(&a[0]);
    return verb(int(raw.size()), raw.data());
}

struct Setup {
    std::string root;  // the device as it is
    std::string package;
    std::string updater;  // the program every run starts
    bool factory = false;
    std::vector<std::string> before;  // the device before each run of the update
    std::string reference;            // the device after the uncut update
    // The byte ranges the uncut update stored, [from, to): what an update that ends well must
    // hold. The rest of a sector it wrote is not its own: a cut that garbles the sector may
    // leave it garbled, as the update never writes it.
    std::vector<std::pair<uint64_t, uint64_t>> written;
};

std::vector<std::string> BootArgs(const Setup& s, const std::string& root) {
    std::vector<std::string> a = {root};
    if (s.factory) a.push_back("--factory");
    if (!s.updater.empty()) a.insert(a.end(), {"--updater", s.updater});
    a.push_back(s.package);
    return a;
}

std::vector<std::string> StartArgs(const Setup& s, const std::string& root) {
    std::vector<std::string> a = {root};
    if (!s.updater.empty()) a.insert(a.end(), {"--updater", s.updater});
    return a;
}

// The write calls of each run the device's account gained after its first `known` runs.
std::vector<unsigned long long> CallsAfter(const std::string& root, unsigned long long known) {
    std::vector<unsigned long long> out;
    for (const auto& [run, line] : runrec::ReadAccount(root)) {
        unsigned long long n, w, c, e, r, m, f;
        if (run <= known ||
            std::sscanf(line.c_str(), simev::kAccountFormat, &n, &w, &c, &e, &r, &m, &f) != 7) {
            continue;
        }
        out.push_back(c);
    }
    return out;
}

// One run of the updater on the device, uncut, as devsim boot starts each run: the device
// started first, the waits only recorded. For the device between two runs of the update,
// which devsim boot, going on by itself, never stops at.
int UpdaterRun(const Setup& s, const std::string& root, const std::string& console) {
    sim::StartDevice(root);
    std::vector<std::string> args = ExecWrapper();
    args.insert(args.end(), {s.updater, s.factory ? "1" : "0", s.package});
    return InChild(console, [&] {
        std::vector<char*> raw;
        for (std::string& a : args) raw.push_back(&a[0]);
        raw.push_back(nullptr);
        const int in = ::open("/dev/null", O_RDONLY);
        if (in < 0 || ::dup2(in, 0) < 0 || ::setenv("UPDATER_SIM_ROOT", root.c_str(), 1) != 0 ||
            ::setenv("UPDATER_SIM_INSTANT", "1", 1) != 0) {
            return 127;
        }
        ::execvp(raw[0], raw.data());
        std::fprintf(stderr, "cannot start %s: %s\n", raw[0], std::strerror(errno));
        return 127;
    });
}

// Whether [from, to) of the two memories' images holds the same bytes; their holes read as
// zeros, and only the parts where either holds data are read.
bool SameBytes(int a, int b, uint64_t from, uint64_t to) {
    std::vector<char> x(1 << 20), y(1 << 20);
    uint64_t at = from;
    while (at < to) {
        off_t da = ::lseek(a, off_t(at), SEEK_DATA), db = ::lseek(b, off_t(at), SEEK_DATA);
        if (da < 0 && db < 0) return true;  // holes to the end of both
        const uint64_t next = uint64_t(da < 0 ? db : db < 0 ? da : std::min(da, db));
        if (next >= to) return true;
        const off_t ha = da < 0 ? off_t(next) : ::lseek(a, off_t(next), SEEK_HOLE);
        const off_t hb = db < 0 ? off_t(next) : ::lseek(b, off_t(next), SEEK_HOLE);
        const uint64_t end = std::min<uint64_t>(to, uint64_t(std::max({ha, hb, off_t(next + 1)})));
        for (uint64_t p = next; p < end;) {
            const size_t n = size_t(std::min<uint64_t>(end - p, x.size()));
            const ssize_t ra = ::pread(a, x.data(), n, off_t(p)),
                          rb = ::pread(b, y.data(), n, off_t(p));
            if (ra < 0 || rb < 0) return false;
            // Past a file's end it reads as zeros, as the memory's unwritten bytes.
            std::fill(x.begin() + ra, x.begin() + n, 0);
            std::fill(y.begin() + rb, y.begin() + n, 0);
            if (std::memcmp(x.data(), y.data(), n) != 0) return false;
            p += n;
        }
        at = end;
    }
    return true;
}

// After the update ended well on a point's copy: the first region whose bytes are not those
// the uncut update left (the main file system's partition, the raw regions, the version
// block), "" when none. The updater's own account of its images and versions is not taken
// on trust.
std::string DiffersFromReference(const Setup& s, const std::string& root) {
    uint64_t bytes = 0, refBytes = 0;
    std::string note;
    const std::vector<runrec::Region> regions = runrec::MemoryLayout(root, &bytes, &note);
    const std::vector<runrec::Region> expected =
        runrec::MemoryLayout(s.reference, &refBytes, &note);
    if (bytes != refBytes) return "the memory's size";
    const int a = ::open((root + paths::kBuiltinMemory).c_str(), O_RDONLY | O_CLOEXEC);
    const int b = ::open((s.reference + paths::kBuiltinMemory).c_str(), O_RDONLY | O_CLOEXEC);
    std::string differs;
    if (a < 0 || b < 0) differs = "the memory's image (it cannot be read)";
    // The version block is held by devsim boot's verdict (every kind the package carries recorded
    // current), not byte for byte: a block the memory garbled loses the versions of the kinds
    // the package does not carry, which then count as none and are written again by the next
    // update that carries them.
    uint64_t versionFrom = 0, versionTo = 0;
    for (const runrec::Region& r : regions) {
        if (r.id == "version") versionFrom = r.start, versionTo = r.start + r.length;
    }
    auto same = [&](uint64_t lo, uint64_t hi) {
        if (versionFrom >= hi || versionTo <= lo) return SameBytes(a, b, lo, hi);
        return (lo >= versionFrom || SameBytes(a, b, lo, versionFrom)) &&
               (hi <= versionTo || SameBytes(a, b, versionTo, hi));
    };
    for (const runrec::Region& r : regions) {
        if (!differs.empty()) break;
        // Partition 1 is the user's, formatted by a tool; 3 and 4 are not the updater's.
        if (r.id == "table" || r.id == "p1" || r.id == "p3" || r.id == "p4" || r.inner) continue;
        bool placed = false;
        for (const runrec::Region& e : expected) {
            placed = placed || (e.id == r.id && e.start == r.start && e.length == r.length);
        }
        // An updater that keeps no write records: its regions whole.
        const std::vector<std::pair<uint64_t, uint64_t>> whole = {{r.start, r.start + r.length}};
        for (const auto& [from, to] : s.written.empty() ? whole : s.written) {
            const uint64_t lo = std::max(from, r.start), hi = std::min(to, r.start + r.length);
            if (!placed || (lo < hi && !same(lo, hi))) differs = "the " + r.name;
        }
    }
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
    return differs;
}

// One point on its own copy: the cut, the power-on, a person's run where needed. Runs in a
// child process of the sweep; the result goes to DIR/result as three lines.
int RunPoint(const Setup& s, const sweep::Point& p, const std::string& dir) {
    using sweep::Outcome;
    const std::string root = dir + "/device";
    std::string error;
    Outcome outcome = Outcome::kStranded;
    std::string starts, detail;
    if (!CopyTree(s.before[p.run - 1], root, &error)) {
        detail = "cannot copy the device: " + error;
    } else {
        const size_t eventsBefore = ReadText(root + "/sim/events.log").size();
        ::setenv(kCuts[p.cut].variable, std::to_string(p.call).c_str(), 1);
        ::setenv("UPDATER_SIM_CACHE", kModels[p.model], 1);
        InChild(dir + "/cut.log", [&] { return Verb(devsim_boot, BootArgs(s, root)); });
        ::unsetenv(kCuts[p.cut].variable);
        ::unsetenv("UPDATER_SIM_CACHE");
        const std::string events = ReadText(root + "/sim/events.log");
        const std::string added = events.size() > eventsBefore ? events.substr(eventsBefore) : "";
        const bool cut = added.find("\n" SIMEV_POWER_CUT) != std::string::npos ||
                         added.rfind(SIMEV_POWER_CUT, 0) == 0;
        const BoardState state = ReadBoardState(root);
        bool whole = false;
        starts = BoardStarts(state, &whole);
        bool boot = false, main = false;
        for (ModuleKind k : state.unfinished) {
            boot = boot || k == ModuleKind::kBoot;
            main = main || k == ModuleKind::kKernel || k == ModuleKind::kLogo ||
                   k == ModuleKind::kFileSystem;
        }
        // A person's run of the update; "" when it installs the package.
        auto byPerson = [&](const char* log) {
            const int rc = InChild(dir + log, [&] { return Verb(devsim_boot, BootArgs(s, root)); });
            return rc == 0 ? std::string() : LastLine(ReadText(dir + log));
        };
        if (!cut) {
            outcome = Outcome::kNotCut;
            detail = LastLine(ReadText(dir + "/cut.log"));
        } else if (boot) {
            outcome = Outcome::kNothing;
        } else if (state.flag == '1') {
            const int rc =
                InChild(dir + "/start.log", [&] { return Verb(devsim_start, StartArgs(s, root)); });
            if (rc == 0) {
                outcome = Outcome::kResumed;
            } else {
                const std::string stopped = LastLine(ReadText(dir + "/start.log"));
                detail = byPerson("/again.log");
                outcome = detail.empty() ? Outcome::kByPerson : Outcome::kStranded;
                if (detail.empty()) detail = stopped;
            }
        } else if (main) {
            outcome = Outcome::kStranded;
        } else {
            detail = byPerson("/again.log");
            outcome = detail.empty() ? Outcome::kOldSystem : Outcome::kStranded;
        }
    }
    if (outcome == Outcome::kResumed || outcome == Outcome::kByPerson ||
        outcome == Outcome::kOldSystem) {
        const std::string differs = DiffersFromReference(s, root);
        if (!differs.empty()) {
            detail = "the update ended well, but " + differs +
                     " does not hold what the uncut update left there";
            outcome = Outcome::kStranded;
        }
    }
    std::ofstream(dir + "/result") << sweep::OutcomeId(outcome) << "\n"
                                   << starts << "\n"
                                   << detail << "\n";
    return 0;
}

// The processors this process may use.
int Processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int n = CPU_COUNT(&set);
    return n > 0 ? n : 1;
}

bool ParseCount(const std::string& text, unsigned long long* n) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
        text.size() > 9) {
        return false;
    }
    *n = std::strtoull(text.c_str(), nullptr, 10);
    return *n > 0;
}

int Fail(const std::string& message) {
    std::fprintf(stderr, "devsim sweep: %s\n", message.c_str());
    return 1;
}

// The update's write calls to cut at: every one, or `points` of them spread evenly from the
// first to the last.
std::vector<unsigned long long> Sample(unsigned long long total, unsigned long long points) {
    std::vector<unsigned long long> out;
    if (points == 0 || points >= total) {
        for (unsigned long long k = 1; k <= total; ++k) out.push_back(k);
        return out;
    }
    for (unsigned long long i = 0; i < points; ++i) {
        const unsigned long long k =
            points == 1 ? 1 : 1 + (i * (total - 1) + (points - 1) / 2) / (points - 1);
        if (out.empty() || out.back() != k) out.push_back(k);
    }
    return out;
}

// The points, each in a child process of its own (as many at once as the processors the
// sweep may use), then the table, the JSON or the page.
int RunSweep(const Setup& s, sweep::Sweep* result, const std::string& work,
             unsigned long long sample, bool json, const std::string& report) {
    using sweep::Outcome;
    result->device = s.root;
    result->package = s.package;
    result->updater = s.updater;
    result->factory = s.factory;
    for (const char* m : kModels) result->models.push_back(m);
    for (const CutKind& c : kCuts) {
        result->cuts.push_back(c.id);
        result->cutTexts.push_back(c.text);
    }
    const std::vector<unsigned long long> writes = Sample(result->Writes(), sample);
    for (int m = 0; m < int(result->models.size()); ++m) {
        for (int c = 0; c < int(result->cuts.size()); ++c) {
            for (unsigned long long k : writes) {
                sweep::Point p;
                p.model = m;
                p.cut = c;
                p.write = k;
                p.call = k;
                p.run = 1;
                while (p.call > result->runCalls[p.run - 1])
                    p.call -= result->runCalls[p.run++ - 1];
                result->points.push_back(p);
            }
        }
    }
    auto dirOf = [&](const sweep::Point& p) {
        return work + "/" + result->models[p.model] + "-" + result->cuts[p.cut] + "-" +
               std::to_string(p.write);
    };

    const bool tty = ::isatty(2) != 0;
    const size_t jobs = size_t(Processors());
    std::map<pid_t, size_t> running;
    size_t next = 0, done = 0;
    while (done < result->points.size()) {
        while (running.size() < jobs && next < result->points.size()) {
            const sweep::Point& p = result->points[next];
            const std::string dir = dirOf(p);
            std::error_code ec;
            fs::create_directories(dir, ec);
            std::fflush(nullptr);
            const pid_t pid = ::fork();
            if (pid == 0) ::_exit(RunPoint(s, p, dir));
            if (pid < 0) {
                RunPoint(s, p, dir);  // no more processes: this one in the sweep itself
                ++done;
            } else {
                running[pid] = next;
            }
            ++next;
        }
        if (running.empty()) continue;
        int ws = 0;
        const pid_t pid = ::waitpid(-1, &ws, 0);
        if (pid < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (running.erase(pid) == 0) continue;
        ++done;
        if (tty) {
            std::fprintf(stderr, "\rdevsim sweep: %zu of %zu points", done, result->points.size());
        }
    }
    if (tty) std::fputs("\r\033[K", stderr);

    for (sweep::Point& p : result->points) {
        std::istringstream in(ReadText(dirOf(p) + "/result"));
        std::string id;
        std::getline(in, id);
        std::getline(in, p.starts);
        std::getline(in, p.detail);
        p.outcome = Outcome::kStranded;
        if (id.empty()) p.detail = "the point's process ended without a result";
        for (int o = 0; o < sweep::kOutcomeCount; ++o) {
            if (id == sweep::OutcomeId(Outcome(o))) p.outcome = Outcome(o);
        }
    }
    // A kind of cut that no point saw happen is one the updater does not know (an older
    // simulator build): told, not failed.
    for (int c = 0; c < int(result->cuts.size()); ++c) {
        bool any = false;
        for (const sweep::Point& p : result->points) {
            any = any || (p.cut == c && p.outcome != Outcome::kNotCut);
        }
        if (any) continue;
        for (sweep::Point& p : result->points) {
            if (p.cut == c) {
                p.outcome = Outcome::kUnsupported;
                p.starts.clear();
                p.detail.clear();
            }
        }
    }

    // The bad points' copies, each with its devsim report page; beside the page when there
    // is one, else left in the work folder.
    std::error_code ec;
    const std::string pageDir =
        report.empty() ? std::string() : fs::absolute(report, ec).parent_path().string();
    std::string keptDir = work;
    if (!report.empty()) {
        fs::path stem = fs::absolute(report, ec);
        stem.replace_extension();
        keptDir = stem.string() + "-points";
        fs::remove_all(keptDir, ec);
    }
    bool keptAny = false;
    for (sweep::Point& p : result->points) {
        if (!sweep::Kept(p.outcome)) continue;
        const std::string dir = dirOf(p);
        InChild(dir + "/report.log", [&] {
            return Verb(devsim_report, {dir + "/device", "-o", dir + "/device/report.html"});
        });
        std::string at = dir;
        if (!report.empty()) {
            at = keptDir + "/" + fs::path(dir).filename().string();
            fs::create_directories(keptDir, ec);
            fs::rename(dir, at, ec);
            if (ec) at = dir;
        }
        p.kept = (report.empty() ? at : fs::relative(at, pageDir, ec).string()) + "/device";
        keptAny = true;
    }
    if (report.empty() && keptAny) {
        // Only the kept points stay in the work folder.
        for (const sweep::Point& p : result->points) {
            if (!sweep::Kept(p.outcome)) fs::remove_all(dirOf(p), ec);
        }
        for (const auto& e : fs::directory_iterator(work, ec)) {
            const std::string name = e.path().filename().string();
            if (name.rfind("before-", 0) == 0 || name.rfind("reference", 0) == 0) {
                fs::remove_all(e.path(), ec);
            }
        }
    } else {
        fs::remove_all(work, ec);
    }

    if (!report.empty()) {
        std::string error;
        const std::string tmp = report + ".tmp";
        std::ofstream(tmp, std::ios::binary | std::ios::trunc) << sweep::Page(*result);
        if (std::rename(tmp.c_str(), report.c_str()) != 0) {
            std::fprintf(stderr, "devsim sweep: cannot write %s: %s\n", report.c_str(),
                         std::strerror(errno));
            return 1;
        }
    }
    std::fputs((json ? sweep::Json(*result) : sweep::TextTable(*result)).c_str(), stdout);
    if (!json && keptAny) {
        std::printf("the bad points' devices and their report pages are kept in %s\n",
                    keptDir.c_str());
    }
    if (!json && !report.empty()) std::printf("page of the sweep written to %s\n", report.c_str());
    bool bad = false;
    for (const sweep::Point& p : result->points) bad = bad || sweep::Bad(p.outcome);
    return bad ? 1 : 0;
}

}  // namespace

int devsim_sweep(int argc, char** argv) {
    Setup s;
    std::string rootArg, report;
    unsigned long long points = 0;
    bool json = false;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char* what) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "devsim sweep: %s needs %s (try --help)\n", a.c_str(), what);
                return nullptr;
            }
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--factory") {
            s.factory = true;
        } else if (a == "--json") {
            json = true;
        } else if (a == "--updater") {
            const char* v = value("a path");
            if (v == nullptr) return 2;
            s.updater = v;
        } else if (a == "--points") {
            const char* v = value("a count");
            if (v == nullptr) return 2;
            if (!ParseCount(v, &points)) {
                std::fprintf(stderr,
                             "devsim sweep: --points must be a count of 1 or more, not '%s'\n", v);
                return 2;
            }
        } else if (a == "-o" || a == "--output") {
            const char* v = value("a file name");
            if (v == nullptr) return 2;
            report = v;
        } else if (a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "devsim sweep: unknown option '%s' (try --help)\n", a.c_str());
            return 2;
        } else if (rootArg.empty()) {
            rootArg = a;
        } else if (s.package.empty()) {
            s.package = a;
        } else {
            std::fprintf(stderr, "devsim sweep: one device and one package only, not also '%s'\n",
                         a.c_str());
            return 2;
        }
    }
    if (rootArg.empty() || s.package.empty()) {
        std::fputs("devsim sweep: needs DEVICE and PACKAGE (try --help)\n", stderr);
        return 2;
    }
    s.root = DeviceRoot(rootArg.c_str());
    if (s.root.empty()) {
        std::fprintf(stderr,
                     "devsim sweep: %s is not a simulated device (make one with devsim create)\n",
                     rootArg.c_str());
        return 2;
    }
    if (s.updater.empty()) s.updater = devboot::UpdaterPath();
    if (::access(s.updater.c_str(), X_OK) != 0) {
        return Fail("cannot start " + s.updater + ": " + std::strerror(errno));
    }
    if (!report.empty()) {
        // The page's folder holds the work and the kept points, which would be copied into
        // every point if it were inside the device.
        std::error_code ec;
        const std::string dir =
            fs::weakly_canonical(fs::absolute(report), ec).parent_path().string();
        if (dir == s.root || dir.rfind(s.root + "/", 0) == 0) {
            std::fprintf(stderr, "devsim sweep: the page must be outside the device, not in %s\n",
                         dir.c_str());
            return 2;
        }
    }
    for (const char* v : kFaults) ::unsetenv(v);

    // The work folder: beside the page, so that the bad points' copies move next to it
    // without a copy; else under the system's temporary folder.
    std::error_code ec;
    std::string base = fs::temp_directory_path(ec).string();
    if (!report.empty()) base = fs::absolute(report, ec).parent_path().string();
    std::string tmpl = base + "/devsim-sweep-XXXXXX";
    if (::mkdtemp(&tmpl[0]) == nullptr)
        return Fail("cannot make a folder in " + base + ": " + std::strerror(errno));
    const std::string work = tmpl;
    std::string error;

    // Every way out before the points leaves no folder behind.
    auto stop = [&](const std::string& message) {
        fs::remove_all(work, ec);
        return Fail(message);
    };

    // The uncut update on a copy of the device: it must succeed, and its account gives the
    // write calls of each of its runs.
    const bool tty = ::isatty(2) != 0;
    if (tty) std::fputs("devsim sweep: counting the update's write calls...", stderr);
    s.before.push_back(work + "/before-1");
    const std::string reference = work + "/reference";
    s.reference = reference;
    if (!CopyTree(s.root, s.before[0], &error) || !CopyTree(s.root, reference, &error)) {
        return stop("cannot copy the device: " + error);
    }
    const unsigned long long known = RunsSoFar(reference);
    const int uncut =
        InChild(work + "/reference.log", [&] { return Verb(devsim_boot, BootArgs(s, reference)); });
    if (tty) std::fputs("\r\033[K", stderr);
    if (uncut != 0) {
        return stop("the update does not succeed on the device even without a cut: " +
                    LastLine(ReadText(work + "/reference.log")));
    }
    sweep::Sweep result;
    result.runCalls = CallsAfter(reference, known);
    for (const auto& [run, calls] : runrec::ReadWrites(reference)) {
        if (run <= known) continue;
        for (const runrec::WriteCall& w : calls)
            if (w.stored > 0) s.written.emplace_back(w.at, w.at + uint64_t(w.stored));
    }
    if (result.runCalls.empty())
        return stop("the updater kept no account of its writes in sim/io.log");
    // The device before run r (r >= 2): the one before run r - 1 after that run alone, which
    // must make the writes it made in the uncut update (the points are placed by them).
    for (size_t r = 1; r < result.runCalls.size(); ++r) {
        const std::string next = work + "/before-" + std::to_string(r + 1);
        if (!CopyTree(s.before[r - 1], next, &error))
            return stop("cannot copy the device: " + error);
        const unsigned long long runs = RunsSoFar(next);
        UpdaterRun(s, next, next + ".log");
        const std::vector<unsigned long long> made = CallsAfter(next, runs);
        if (made.size() != 1 || made[0] != result.runCalls[r - 1]) {
            return stop("run " + std::to_string(r) + " of the update does not make the same " +
                        std::to_string(result.runCalls[r - 1]) +
                        " write calls when it is run again");
        }
        s.before.push_back(next);
    }
    return RunSweep(s, &result, work, points, json, report);
}
