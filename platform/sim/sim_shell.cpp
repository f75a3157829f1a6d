// The shell of the simulated device: commands run against the stand-ins in ROOT/bin,
// with logical paths mapped into the root; waits and syncs are recorded.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/sim/events.h"
#include "platform/sim/sim.h"
#include "platform/sim/sim_internal.h"

extern char** environ;

using namespace simdev;

namespace {

constexpr char kShellPath[] = "/usr/local/bin:/usr/bin:/bin";

bool Guarded(const char* name, size_t len) {
    static const char* const kNames[] = {"reboot", "poweroff", "halt", "mkdosfs", "update-wf"};
    for (const char* n : kNames) {
        if (std::strlen(n) == len && std::strncmp(name, n, len) == 0) return true;
    }
    return len > 5 && std::strncmp(name, "mkfs.", 5) == 0;
}

// Whether the command's first word names a guarded command that has no stand-in in
// ROOT/bin (or names it by a path): such a command is not started at all.
bool MissingStandIn(const char* command) {
    const char* w = command;
    while (*w == ' ' || *w == '\t') ++w;
    size_t len = std::strcspn(w, " \t\n;&|<>()");
    const char* base = w;
    for (size_t i = 0; i < len; ++i) {
        if (w[i] == '/') base = w + i + 1;
    }
    const size_t baseLen = len - static_cast<size_t>(base - w);
    if (!Guarded(base, baseLen)) return false;
    if (base != w) return true;
    char standIn[PATH_MAX];
    int n = std::snprintf(standIn, sizeof standIn, "%s/bin/%.*s", g.root, static_cast<int>(len), w);
    if (n < 0 || static_cast<size_t>(n) >= sizeof standIn) return true;
    return ::access(standIn, X_OK) != 0;
}

}  // namespace

namespace plat {

int System(const char* command) {
    std::fflush(stdout);
    if (command == nullptr || !g.active) {
        // Without a simulated device there is nowhere safe to run a device command.
        errno = ENOENT;
        return -1;
    }
    // A reboot flag that cannot be written: the echo fails as the shell reports a failed
    // redirection, and the file stays as it was.
    if ((g.s.flagSetFails && std::strcmp(command, cmds::kSetRebootFlag) == 0) ||
        (g.s.flagClearFails && std::strcmp(command, cmds::kClearRebootFlag) == 0)) {
        AppendLine(kEventsLog, simev::kShellFormat, 1, command);
        return 1 << 8;
    }
    if (MissingStandIn(command)) {
        // As the shell reports a command it cannot find, and nothing of the host runs.
        AppendLine(kEventsLog, simev::kShellFormat, 127, command);
        return 127 << 8;
    }
    size_t len = sim::MapCommand(command, nullptr, 0);
    char* mapped = new (std::nothrow) char[len + 1];
    size_t envCount = 0;
    while (environ != nullptr && environ[envCount] != nullptr) ++envCount;
    char** env = new (std::nothrow) char*[envCount + 3];
    char pathEntry[PATH_MAX + 64];
    char rootEntry[PATH_MAX + 32];
    int status = -1;
    int shStatus = -1;
    if (mapped != nullptr && env != nullptr &&
        std::snprintf(pathEntry, sizeof pathEntry, "PATH=%s/bin:%s", g.root, kShellPath) > 0 &&
        std::snprintf(rootEntry, sizeof rootEntry, "UPDATER_SIM_ROOT=%s", g.root) > 0) {
        sim::MapCommand(command, mapped, len + 1);
        // The environment is built before the spawn: the child only execs.
        size_t n = 0;
        for (size_t i = 0; i < envCount; ++i) {
            if (StartsWith(environ[i], "PATH=") || StartsWith(environ[i], "UPDATER_SIM_ROOT=")) {
                continue;
            }
            env[n++] = environ[i];
        }
        env[n++] = pathEntry;
        env[n++] = rootEntry;
        env[n] = nullptr;
        // Spawned as the C library's system() spawns its shell: the child shares the
        // updater's memory until its exec, so none of it is copied for a command.
        char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), mapped, nullptr};
        pid_t pid = -1;
        int spawnError = ::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, env);
        if (spawnError != 0) {
            errno = spawnError;
        } else {
            int ws = 0;
            pid_t r;
            do {
                r = ::waitpid(pid, &ws, 0);
            } while (r < 0 && errno == EINTR);
            if (r == pid) {
                status = ws;
                if (WIFEXITED(ws)) shStatus = WEXITSTATUS(ws);
            }
        }
    }
    int e = errno;
    AppendLine(kEventsLog, simev::kShellFormat, shStatus, command);
    delete[] mapped;
    delete[] env;
    errno = e;
    return status;
}

void Sync() {
    MarkDurable(-1);
    AppendLine(kEventsLog, "%s", simev::kSync);
}

void Wait(unsigned seconds) {
    AppendLine(kEventsLog, simev::kWaitFormat, seconds);
    if (!(g.active && g.s.instant)) ::sleep(seconds);
}

void RecordEnd(int code, const char* step) {
    AppendLine(kEventsLog, simev::kEndFormat, code, step);
}

void RecordImage(const char* tag, const char* state) {
    AppendLine(kEventsLog, simev::kImageFormat, tag, state);
}

}  // namespace plat
