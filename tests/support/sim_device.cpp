/*
 * Creates throwaway simulated devices in temporary folders and runs programs against them,
 * collecting exit status and output. A SimDevice owns one root folder from construction to
 * destruction; its file and image helpers map a device path to a host path under that root, so a
 * test can plant state before a run and inspect it afterwards. RunUpdater points a child at a
 * device through environment variables and hands over to RunProgram, which forks, captures both
 * output streams and waits. Activate sets the same variables in the calling process, from where
 * later children inherit them too.
 */
#include "tests/support/sim_device.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/partition_table.h"
#include "platform/platform.h"
#include "platform/sim/sim.h"

extern char** environ;

namespace {

std::string TempBase() {
    const char* t = std::getenv("TMPDIR");
    return (t != nullptr && *t != '\0') ? t : "/tmp";
}

// The programs built here; only they get the emulator prefix, never scripts or host tools.
bool IsBuiltProgram(const std::string& path) {
    // UPDATER_BIN "_testkeys": the updater built with the test key.
    return path == UPDATER_BIN || path == UPDATER_BIN "_testkeys" || path == DEVSIM_BIN ||
           path == UPDPKG_BIN;
}

}  // namespace

// mkdtemp replaces the X's in place, so it needs a writable, NUL-terminated copy of the pattern.
// realpath then resolves symbolic links, so a linked TMPDIR does not make these paths differ from
// ones a program has resolved. An empty result means that no folder was made and a test failure is
// already recorded.
std::string MakeTempDir() {
    std::string pattern = TempBase() + "/updsim-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp in " << TempBase() << ": " << std::strerror(errno);
        return std::string();
    }
    char real[PATH_MAX];
    return ::realpath(buf.data(), real) != nullptr ? std::string(real) : std::string(buf.data());
}

SimDevice::SimDevice(const DeviceOptions& options) {
    std::string dir = MakeTempDir();
    if (dir.empty()) return;
    root_ = dir;
    std::string error;
    if (!CreateDevice(root_, options, &error)) ADD_FAILURE() << "CreateDevice: " << error;
}

SimDevice::~SimDevice() {
    // An empty root_ means that the constructor got no folder, so there is nothing to remove. The
    // error_code form of remove_all below keeps a failed removal from throwing out of a
    // destructor.
    if (root_.empty()) return;
    const char* keep = std::getenv("KEEP_SIM_ROOT");
    if (keep != nullptr && std::strcmp(keep, "1") == 0) {
        std::fprintf(stderr, "kept simulated device %s\n", root_.c_str());
        return;
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

std::string SimDevice::Path(const std::string& path) const {
    if (!path.empty() && path[0] == '/') return root_ + path;
    return root_ + "/" + path;
}

void SimDevice::Activate() const {
    ::setenv("UPDATER_SIM_ROOT", root_.c_str(), 1);
    ::setenv("UPDATER_SIM_INSTANT", "1", 1);
    ASSERT_EQ(plat::Init(), 0) << "simulated platform did not take " << root_;
}

void SimDevice::Restart() const {
    sim::StartDevice(root_);
}

std::string SimDevice::ReadFile(const std::string& path) const {
    return ReadHostFile(Path(path));
}

void SimDevice::WriteFile(const std::string& path, const std::string& data) const {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(Path(path)).parent_path(), ec);
    WriteHostFile(Path(path), data);
}

std::vector<uint8_t> SimDevice::ReadImage(uint64_t offset, size_t length) const {
    std::vector<uint8_t> out(length);
    int fd = ::open(Path("/dev/mmcblk0").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ADD_FAILURE() << "cannot open the disk image of " << root_;
        return {};
    }
    ssize_t n = ::pread(fd, out.data(), length, static_cast<off_t>(offset));
    ::close(fd);
    // A read that crosses the end of the image returns the bytes that exist: 512 asked for with
    // 100 left gives a vector of 100, and a failed read gives an empty one.
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

void SimDevice::WriteImage(uint64_t offset, const void* data, size_t length) const {
    // Opened without O_CREAT or O_TRUNC: the image must exist, and bytes outside the written range
    // keep their values.
    int fd = ::open(Path("/dev/mmcblk0").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << "cannot open the disk image of " << root_;
    ssize_t n = ::pwrite(fd, data, length, static_cast<off_t>(offset));
    ::close(fd);
    ASSERT_EQ(n, static_cast<ssize_t>(length));
}

std::string SimDevice::Events() const {
    return ReadFile("sim/events.log");
}

void SimDevice::WritePartitionTable(
    const std::vector<std::pair<uint32_t, uint32_t>>& entries) const {
    ptable::MbrSector mbr;
    // The whole sector is cleared first, so entries not given end up with type 0 and length 0,
    // whatever table stood there.
    std::memset(&mbr, 0, sizeof mbr);
    for (size_t k = 0; k < entries.size() && k < ptable::kEntries; ++k) {
        mbr.entries[k].type = ptable::kTypeLinux;
        mbr.entries[k].firstSector.set(entries[k].first);
        mbr.entries[k].sectorCount.set(entries[k].second);
    }
    ptable::SetSignature(&mbr);
    WriteImage(0, &mbr, sizeof mbr);
}

RunResult RunProgram(const std::vector<std::string>& argvIn,
                     const std::map<std::string, std::string>& env) {
    RunResult result;
    if (argvIn.empty()) return result;
    std::vector<std::string> argv;
    if (IsBuiltProgram(argvIn[0])) argv = ExecWrapper();
    argv.insert(argv.end(), argvIn.begin(), argvIn.end());

    // Environment: ours, with the given entries replacing or adding.
    std::map<std::string, std::string> merged;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (eq != nullptr) merged[std::string(*e, size_t(eq - *e))] = eq + 1;
    }
    for (const auto& kv : env) merged[kv.first] = kv.second;
    std::vector<std::string> envStrings;
    for (const auto& kv : merged) envStrings.push_back(kv.first + "=" + kv.second);
    std::vector<char*> envp, args;
    // These arrays point into envStrings and argv, so neither may grow or change from here until
    // execvpe.
    for (auto& s : envStrings) envp.push_back(&s[0]);
    envp.push_back(nullptr);
    for (auto& s : argv) args.push_back(&s[0]);
    args.push_back(nullptr);

    int out[2], err[2];
    // Close-on-exec drops the original pipe ends in the child at exec, while the dup2 copies on 1
    // and 2 stay open. A stray write end would keep the parent from seeing end of file.
    if (::pipe2(out, O_CLOEXEC) != 0) return result;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return result;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = ::fork();
    if (pid == 0) {
        int in = ::open("/dev/null", O_RDONLY);
        if (in >= 0) ::dup2(in, 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execvpe(args[0], args.data(), envp.data());
        // Reached when exec failed. stderr is already the pipe, so the message arrives in
        // result.err, with status 127 as a shell gives for a command it cannot find.
        std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(errno));
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    if (pid < 0) {
        ::close(out[0]);
        ::close(err[0]);
        return result;
    }
    // Both pipes are drained together so a chatty child never blocks on a full one.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[65536];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                // poll skips negative descriptors, so a finished pipe drops out while the other is
                // still read.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (pollfd& p : fds) {
        if (p.fd >= 0) ::close(p.fd);
    }
    int ws = 0;
    while (::waitpid(pid, &ws, 0) < 0) {
        if (errno != EINTR) return result;
    }
    if (WIFEXITED(ws)) result.status = WEXITSTATUS(ws);
    if (WIFSIGNALED(ws)) result.status = 128 + WTERMSIG(ws);
    return result;
}

RunResult RunUpdater(const SimDevice& device, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env) {
    std::map<std::string, std::string> all = {{"UPDATER_SIM_ROOT", device.root()},
                                              {"UPDATER_SIM_INSTANT", "1"}};
    // The caller's entries come last and so win over the two defaults.
    for (const auto& kv : env) all[kv.first] = kv.second;
    std::vector<std::string> argv = {UPDATER_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, all);
}

// A file that cannot be opened reads as an empty string with no failure recorded, so a test that
// expects empty content must check separately that the file exists.
std::string ReadHostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteHostFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) ADD_FAILURE() << "cannot write " << path;
}
