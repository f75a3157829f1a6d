// What a real board would start from a simulated device as it is: its reboot flag, the
// images its runs began and did not finish (the "image TAG begin/done" lines of
// sim/events.log), and whether its memory holds a boot loader and an info block at all.
#include "tools/devsim/board.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "package/module_kind.h"
#include "platform/paths.h"
#include "platform/sim/events.h"
#include "storage/builtin_info.h"

namespace {

// Reduces a device directory to one sentence on what a board would start from it. ReadBoardState
// fills a BoardState from the flag file, the event log and, through ReadMemory, the memory image;
// BoardStarts then judges that state alone, without touching files, and the first condition that
// holds decides. Files are opened for reading only.
const char* const kKindNames[kModuleKindCount] = {
    "boot loader",          "hard info", "OEM info", "recovery kernel",
    "recovery file system", "kernel",    "logo",     "main file system",
};

// A file that cannot be opened gives the same empty string as an empty one, so callers see no
// flag, no log lines or a size of 0.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    if (in) s << in.rdbuf();
    return s.str();
}

// Whether the memory holds a boot loader and an info block. A memory too small for the info
// block, or one that cannot be read, holds neither.
void ReadMemory(const std::string& root, BoardState* state) {
    const unsigned long long sectors =
        std::strtoull(ReadFile(root + paths::kBuiltinMemorySize).c_str(), nullptr, 10);
    // The upper bound keeps the end offset at 2,199,023,255,040 bytes or less, far inside int64_t.
    // Returning here leaves both findings false.
    if (sectors < BuiltinInfoGetter::kOEMInfoBack || sectors > 0xFFFFFFFFull) return;
    const int fd = ::open((root + paths::kBuiltinMemory).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    const int64_t end = int64_t(sectors) * 512;
    BuiltinInfoGetter::VersionModule block;
    // The length is tested before the tag, so a short or failed read never compares uninitialised
    // bytes.
    state->infoBlock = ::pread(fd, &block, sizeof block,
                               off_t(end - int64_t(BuiltinInfoGetter::kVersionBack) * 512)) ==
                           ssize_t(sizeof block) &&
                       std::memcmp(block.slot[0].tag, "boot", 4) == 0;
    const BuiltinInfoGetter::Region& boot = BuiltinInfoGetter::RegionOf(ModuleKind::kBoot);
    // The distance is already in bytes, while kVersionBack counts sectors. A memory shorter than
    // it gives a negative offset and is not read.
    const int64_t from = end - int64_t(boot.distance);
    if (from >= 0) {
        std::vector<char> bytes(boot.room);
        const ssize_t got = ::pread(fd, bytes.data(), bytes.size(), off_t(from));
        // A failed read returns -1 and skips the loop; a short one has only the bytes it got
        // examined.
        for (ssize_t i = 0; i < got && !state->bootLoader; ++i) state->bootLoader = bytes[i] != 0;
    }
    ::close(fd);
}

}  // namespace

BoardState ReadBoardState(const std::string& root) {
    BoardState state;
    const std::string flag = ReadFile(root + paths::kRebootFlag);
    state.flag = flag.empty() ? 0 : flag[0];
    std::map<std::string, bool> open;
    std::istringstream lines(ReadFile(root + "/sim/events.log"));
    std::string line;
    const std::string prefix = simev::kImagePrefix;
    while (std::getline(lines, line)) {
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        std::istringstream words(line.substr(prefix.size()));
        std::string tag, what;
        words >> tag >> what;
        // The last line for a tag wins: begin, done, begin leaves it open. Any second word but
        // "begin" closes it.
        open[tag] = what == "begin";
    }
    // Walking the kinds rather than the map gives module-kind order and drops tags that belong to
    // no kind.
    for (int k = 0; k < kModuleKindCount; ++k) {
        auto it = open.find(kModuleKinds[k].tag);
        if (it != open.end() && it->second) state.unfinished.push_back(ModuleKind(k));
    }
    ReadMemory(root, &state);
    return state;
}

// The enum value is the index, unchecked, so kKindNames must keep the order of ModuleKind.
std::string KindName(ModuleKind kind) {
    return kKindNames[static_cast<int>(kind)];
}

std::string UnfinishedText(const BoardState& state) {
    std::string text;
    // Three entries read "the kernel, the logo and the main file system"; an empty list gives an
    // empty text.
    for (size_t i = 0; i < state.unfinished.size(); ++i) {
        text += (i == 0                             ? "the "
                 : i + 1 == state.unfinished.size() ? " and the "
                                                    : ", the ") +
                KindName(state.unfinished[i]);
    }
    return text;
}

std::string BoardStarts(const BoardState& state, bool* whole) {
    bool boot = false, main = false;
    for (ModuleKind k : state.unfinished) {
        boot = boot || k == ModuleKind::kBoot;
        main = main || k == ModuleKind::kKernel || k == ModuleKind::kLogo ||
               k == ModuleKind::kFileSystem;
    }
    *whole = false;
    // The order matters: with the flag at '1' a half-written kernel means the updater runs again,
    // not a torn system, but an unfinished boot loader outranks even the flag.
    if (boot) return "nothing: its boot loader is unfinished";
    if (!state.bootLoader) return "nothing: the memory holds no boot loader";
    if (state.flag == '1') return "the updater again, which goes on with the update";
    if (!state.infoBlock) return "nothing: the memory holds no info block";
    if (main) return "a torn system: " + UnfinishedText(state) + " unfinished";
    if (!state.unfinished.empty())
        return "its system, which cannot recover: " + UnfinishedText(state) + " unfinished";
    *whole = true;
    return "its system";
}
