// devsim create: a new simulated device in a folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/paths.h"
#include "storage/builtin_info.h"
#include "tools/devsim/devsim.h"

namespace fs = std::filesystem;

namespace {

// The figures in this text are typed by hand: 3862528, 600x800 and 16 repeat the defaults of
// DeviceOptions, and 2097152 repeats kTableMinSectors. A change to either has to be made here too.
const char kUsage[] =
    "usage: devsim create ROOT [--sectors N] [--panel WxH] [--bpp B]\n"
    "Makes a new simulated device in ROOT (the folder is made when missing and must not\n"
    "hold a device yet): an empty built-in memory, the sysfs files, reboot flag 0, an\n"
    "empty update medium and the stand-ins for reboot, mkdosfs and update-wf.\n"
    "  --sectors N   size of the built-in memory in 512-byte sectors (default 3862528;\n"
    "                the updater needs at least 47112, the partition-table tool 2097152;\n"
    "                a smaller device is made, with a note of what a run on it does)\n"
    "  --panel WxH   panel size in pixels (default 600x800)\n"
    "  --bpp B       bits per pixel the driver reports: 8, 16, 24 or 32 (default 16)\n";

// Stand-ins for the device's commands. They are shell scripts, not our own programs,
// so they run on the host even when the updater itself runs under an emulator.
const char kRebootScript[] =
    "#!/bin/sh\n"
    "# Stand-in for the device's reboot: the simulated device goes down when the\n"
    "# updater process ends (devsim boot then starts the next run).\n"
    "exit 0\n";

// The NUL after each argument keeps arguments with spaces or line ends apart: "a" and "b c" are
// logged as a, NUL, b c, NUL, line end. Without UPDATER_SIM_ROOT the log path would begin at the
// host's own /sim, so the script stops first.
const char kUpdateWfScript[] =
    "#!/bin/sh\n"
    "# Stand-in for the waveform-update tool: records each invocation in\n"
    "# sim/update-wf.log, every argument followed by a NUL byte, then a line end.\n"
    "if [ -z \"${UPDATER_SIM_ROOT:-}\" ]; then\n"
    "  echo \"update-wf (simulated): UPDATER_SIM_ROOT is not set\" >&2\n"
    "  exit 1\n"
    "fi\n"
    "{\n"
    "  for a in \"$@\"; do printf '%s\\000' \"$a\"; done\n"
    "  printf '\\n'\n"
    "} >> \"$UPDATER_SIM_ROOT/sim/update-wf.log\"\n"
    "exit 0\n";

// Every check comes before mkfs.fat runs, because that is the first step that writes to the image.
// The table entry of partition K starts at byte 446 + 16 * (K - 1), so for K = 2 the eight bytes
// read at 470 are its first sector and its length. The offset is given to mkfs.fat in sectors, but
// the size in blocks of 1024 bytes, hence length / 2. The exit status is that of mkfs.fat, saved
// in rc before grep and rm replace it.
const char kMkdosfsScript[] =
    "#!/bin/sh\n"
    "# Stand-in for the device's mkdosfs -F 32: formats one partition of the simulated\n"
    "# built-in memory as FAT32 inside the disk image with the host's mkfs.fat. Only a\n"
    "# partition of this device is accepted, so no host disk is ever formatted.\n"
    "say() { echo \"mkdosfs (simulated): $*\" >&2; }\n"
    "root=${UPDATER_SIM_ROOT:-}\n"
    "if [ -z \"$root\" ]; then say \"UPDATER_SIM_ROOT is not set\"; exit 1; fi\n"
    "image=$root/dev/mmcblk0\n"
    "if [ $# -ne 3 ] || [ \"$1\" != \"-F\" ] || [ \"$2\" != \"32\" ]; then\n"
    "  say \"usage: mkdosfs -F 32 ${image}pK (K = 1..4)\"; exit 1\n"
    "fi\n"
    "case \"$3\" in\n"
    "  \"$image\"p[1-4]) k=${3#\"$image\"p} ;;\n"
    "  *) say \"refusing '$3': not a partition of the simulated device\"; exit 1 ;;\n"
    "esac\n"
    "if [ ! -f \"$image\" ]; then say \"no disk image at $image\"; exit 1; fi\n"
    "set -- $(od -An -tu1 -j 510 -N 2 \"$image\")\n"
    "if [ \"${1:-}\" != 85 ] || [ \"${2:-}\" != 170 ]; then\n"
    "  say \"no partition table in sector 0 of $image\"; exit 1\n"
    "fi\n"
    "# Entry K: first sector at byte 8, length at byte 12, both little-endian.\n"
    "set -- $(od -An -tu1 -j $((446 + 16 * (k - 1) + 8)) -N 8 \"$image\")\n"
    "start=$(( $1 + $2 * 256 + $3 * 65536 + $4 * 16777216 ))\n"
    "length=$(( $5 + $6 * 256 + $7 * 65536 + $8 * 16777216 ))\n"
    "if [ \"$length\" -eq 0 ]; then say \"partition $k is empty\"; exit 1; fi\n"
    "size=$(stat -c %s \"$image\")\n"
    "if [ $(( (start + length) * 512 )) -gt \"$size\" ]; then\n"
    "  say \"partition $k reaches past the end of $image\"; exit 1\n"
    "fi\n"
    "mkfs=\n"
    "for d in /usr/sbin /sbin /usr/bin /bin /usr/local/sbin /usr/local/bin; do\n"
    "  if [ -x \"$d/mkfs.fat\" ]; then mkfs=$d/mkfs.fat; break; fi\n"
    "done\n"
    "if [ -z \"$mkfs\" ]; then say \"mkfs.fat not found (install dosfstools)\"; exit 1; fi\n"
    "# The file system fills the partition exactly; mkfs.fat's messages go to stderr, less\n"
    "# its warning that the image holds more than the partition, which is always so here,\n"
    "# and less its version banner, the one thing it writes to stdout.\n"
    "log=$(mktemp) || exit 1\n"
    "\"$mkfs\" -F 32 --offset \"$start\" -h \"$start\" \"$image\" $((length / 2)) 2>\"$log\" "
    ">/dev/null\n"
    "rc=$?\n"
    "grep -v 'block count mismatch' \"$log\" >&2\n"
    "rm -f \"$log\"\n"
    "exit $rc\n";

// The root as an absolute path without a trailing slash.
std::string AbsoluteRoot(const std::string& root) {
    std::error_code ec;
    // The folder need not exist yet, which is why this does not use realpath as DeviceRoot does. A
    // failure gives an empty string, and RootRefusal turns that into a refusal.
    fs::path p = fs::absolute(root, ec);
    if (ec) return std::string();
    // This folds "." and ".." by text alone and does not follow symbolic links: with /home/u as
    // the current folder, "x/../sim1/" becomes /home/u/sim1/, and the loop below then drops the
    // slash. The size test in that loop keeps "/" from becoming empty.
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// The test runs on the absolute path, so a space in a parent folder is refused even when the user
// typed just "dev1". The ranges are spelled out so that the answer does not depend on the locale;
// bytes outside ASCII fail.
bool RootCharsOk(const std::string& root) {
    for (char c : root) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  std::strchr("_./+-", c) != nullptr;
        if (!ok) return false;
    }
    return true;
}

// Why a folder cannot become a new device, or an empty string.
std::string RootRefusal(const std::string& rootArg, const std::string& root) {
    // An empty root is AbsoluteRoot's sign of failure. With "/" the simulated dev, bin and sys
    // folders would be the host's own.
    if (root.empty() || root == "/") return "refusing '" + rootArg + "' as a device folder";
    if (!RootCharsOk(root)) {
        return "the device folder may hold only letters, digits and _./+-: " + root;
    }
    std::error_code ec;
    // Either mark is enough. CreateDevice makes /sim before it writes the files, so a folder where
    // an earlier attempt stopped halfway also counts as taken until it is removed.
    if (fs::exists(root + "/dev/mmcblk0", ec) || fs::exists(root + "/sim", ec)) {
        return root + " already holds a simulated device";
    }
    return std::string();
}

// Writes the whole text in one call and treats a short write as a failure. The parent folder is
// made first; an error there is not looked at, because the open that follows then fails and
// reports the reason.
bool WriteText(const std::string& path, const std::string& text, mode_t mode, std::string* error) {
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = ::fchmod(fd, mode) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok) *error = "cannot write " + path;
    return ok;
}

// A file of the given size: sparse (a hole) or filled with 0xFF.
bool MakeSizedFile(const std::string& path, uint64_t size, bool white, std::string* error) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    // Setting the length alone leaves a hole that reads as zeros, so the default memory of 3862528
    // * 512 = 1977614336 bytes takes almost no room on a file system that supports holes.
    bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    if (ok && white) {
        char block[65536];
        std::memset(block, 0xFF, sizeof block);
        for (uint64_t at = 0; ok && at < size; at += sizeof block) {
            // The last block may be short. A 600x800 panel at 16 bpp has 960000 bytes: 14 blocks
            // of 65536 and then one of 42496.
            size_t n = size - at < sizeof block ? size_t(size - at) : sizeof block;
            ok = ::pwrite(fd, block, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
        }
    }
    ok = ::close(fd) == 0 && ok;
    if (!ok) *error = "cannot fill " + path;
    return ok;
}

// Accepts plain decimal digits up to max and leaves *out alone on failure. The first character is
// tested because strtoull would take leading blanks and a sign, and would turn "-1" into a huge
// number. errno is cleared first because strtoull does not reset it on success. Trailing text such
// as "12k" fails at the end test. Zero passes, so callers that cannot use it test for it
// themselves.
bool ParseUnsigned(const char* text, uint64_t max, uint64_t* out) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || v > max) return false;
    *out = v;
    return true;
}

// Splits at the first x: "600x800" gives 600 and 800, while "x800" fails on the empty width and
// "600x800x2" on the height "800x2". Both halves are parsed before either result is written, so a
// bad value leaves the caller's size as it was.
bool ParsePanel(const char* text, int* width, int* height) {
    const char* x = std::strchr(text, 'x');
    if (x == nullptr) return false;
    std::string w(text, x);
    uint64_t a = 0, b = 0;
    if (!ParseUnsigned(w.c_str(), 65535, &a) || !ParseUnsigned(x + 1, 65535, &b)) return false;
    if (a == 0 || b == 0) return false;
    *width = static_cast<int>(a);
    *height = static_cast<int>(b);
    return true;
}

}  // namespace

// Checks the options and the folder itself, so it can be called without devsim_create. The folders
// are made first, then the files. On a failure, what has been made so far stays in place, and
// *error holds the reason; on success *error is empty. A null error is allowed and is pointed at a
// local string, which lets the code below write to it freely.
bool CreateDevice(const std::string& rootArg, const DeviceOptions& options, std::string* error) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    if (rootArg.empty()) {
        *error = "no device folder given";
        return false;
    }
    if (options.sectors == 0 || options.width < 1 || options.height < 1 || options.width > 65535 ||
        options.height > 65535 ||
        (options.bpp != 8 && options.bpp != 16 && options.bpp != 24 && options.bpp != 32)) {
        *error = "bad device options (sectors >= 1, panel 1..65535 each way, bpp 8/16/24/32)";
        return false;
    }
    std::string root = AbsoluteRoot(rootArg);
    *error = RootRefusal(rootArg, root);
    if (!error->empty()) return false;
    std::error_code ec;
    for (const char* dir : {"/dev", "/bin", "/sim", UPD_UPDATE_MEDIUM, "/sys/block/mmcblk0",
                            "/sys/class/graphics/fb0"}) {
        fs::create_directories(root + dir, ec);
        if (ec) {
            *error = "cannot make " + root + dir + ": " + ec.message();
            return false;
        }
    }
    // Each factor is widened before the product, since 65535 * 65535 * 32 does not fit in 32 bits.
    // Every accepted bpp is a multiple of 8, so the division is exact: 600 * 800 * 16 / 8 =
    // 960000.
    const uint64_t fbBytes =
        uint64_t(options.width) * uint64_t(options.height) * uint64_t(options.bpp) / 8;
    const std::string n = std::to_string(options.sectors);
    const std::string w = std::to_string(options.width);
    const std::string h = std::to_string(options.height);
    // The && chain stops at the first file that fails, so the message that file left in *error is
    // not overwritten by a later one.
    return MakeSizedFile(root + paths::kBuiltinMemory, uint64_t(options.sectors) * 512, false,
                         error) &&
           WriteText(root + paths::kBuiltinMemorySize, n + "\n", 0644, error) &&
           MakeSizedFile(root + paths::kFramebuffer, fbBytes, true, error) &&
           WriteText(root + paths::kFbVirtualSize, w + "," + h + "\n", 0644, error) &&
           WriteText(root + paths::kFbBitsPerPixel, std::to_string(options.bpp) + "\n", 0644,
                     error) &&
           WriteText(root + paths::kRebootFlag, "0", 0644, error) &&
           WriteText(root + paths::kLedBrightness, "", 0644, error) &&
           WriteText(root + "/sim/events.log", "", 0644, error) &&
           WriteText(root + "/bin/reboot", kRebootScript, 0755, error) &&
           WriteText(root + "/bin/update-wf", kUpdateWfScript, 0755, error) &&
           WriteText(root + "/bin/mkdosfs", kMkdosfsScript, 0755, error);
}

// Resolves symbolic links and "..", so different spellings of one device give the same path. The
// sim folder is what marks a device: a path that exists but has no such folder gives an empty
// string.
std::string DeviceRoot(const char* arg) {
    char real[PATH_MAX];
    struct stat st;
    if (arg == nullptr || *arg == '\0' || ::realpath(arg, real) == nullptr ||
        ::stat((std::string(real) + "/sim").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return std::string();
    }
    return real;
}

namespace {

// What a run on a memory of this size will do, when the updater or the partition-table
// tool refuses it; empty when both accept it.
std::string SizeWarning(uint32_t sectors) {
    // This test has to come first: a memory too small for the updater is also too small for the
    // partition table, and would otherwise get the milder note below.
    if (sectors < BuiltinInfoGetter::kMinSectors || sectors > uint32_t(INT32_MAX)) {
        return "the updater refuses a memory of " + std::to_string(sectors) +
               " sectors (it needs " + std::to_string(BuiltinInfoGetter::kMinSectors) + " to " +
               std::to_string(INT32_MAX) +
               "): a run on this device stops with 'bad size of the built-in memory' (-19) and "
               "writes nothing";
    }
    if (sectors < kTableMinSectors) {
        return "the partition-table tool refuses fewer than " + std::to_string(kTableMinSectors) +
               " sectors: a run on this device writes no partition table ('sd size is error'), "
               "so partition 2 cannot be opened and a package that carries the main file system "
               "(fs) fails there (-1); the raw regions are written";
    }
    return std::string();
}

}  // namespace

// Parses the arguments, makes the device, then prints what was made. The status is 2 for a bad
// argument, including a folder that cannot become a device, and 1 when making the device failed.
int devsim_create(int argc, char** argv) {
    DeviceOptions options;
    const char* root = nullptr;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        std::string name = a, value;
        bool hasValue = false;
        size_t eq = a.find('=');
        // "--bpp=8" is split at its first "=", while a folder name that holds one is left whole,
        // since the split needs the leading "--".
        if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
            hasValue = true;
        }
        if (name == "--sectors" || name == "--panel" || name == "--bpp") {
            if (!hasValue) {
                if (i + 1 >= argc) {
                    std::fprintf(stderr, "devsim create: %s needs a value (try --help)\n",
                                 name.c_str());
                    return 2;
                }
                // The next word is taken whatever it looks like, so "--bpp --panel" is reported as
                // the bad value '--panel'.
                value = argv[++i];
            }
            uint64_t v = 0;
            bool ok = true;
            if (name == "--sectors") {
                // The limit is the largest uint32_t, so the cast below loses nothing.
                ok = ParseUnsigned(value.c_str(), 0xFFFFFFFFu, &v) && v > 0;
                options.sectors = static_cast<uint32_t>(v);
            } else if (name == "--panel") {
                ok = ParsePanel(value.c_str(), &options.width, &options.height);
            } else {
                ok = ParseUnsigned(value.c_str(), 32, &v) &&
                     (v == 8 || v == 16 || v == 24 || v == 32);
                options.bpp = static_cast<int>(v);
            }
            if (!ok) {
                std::fprintf(stderr, "devsim create: bad value '%s' for %s (try --help)\n",
                             value.c_str(), name.c_str());
                return 2;
            }
        } else if (a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "devsim create: unknown option '%s' (try --help)\n", a.c_str());
            return 2;
        } else if (root == nullptr) {
            root = argv[i];
        } else {
            std::fprintf(stderr, "devsim create: one device folder only, not also '%s'\n", argv[i]);
            return 2;
        }
    }
    if (root == nullptr) {
        std::fputs("devsim create: no device folder given (try --help)\n", stderr);
        return 2;
    }
    // A folder that cannot be a device, or already is one, is a bad argument; a device
    // that cannot be written is a refused operation.
    const std::string absolute = AbsoluteRoot(root);
    // CreateDevice makes this same check, but reports every failure as false. Asking here first is
    // what separates status 2 from status 1.
    std::string error = RootRefusal(root, absolute);
    if (!error.empty()) {
        std::fprintf(stderr, "devsim create: %s\n", error.c_str());
        return 2;
    }
    if (!CreateDevice(root, options, &error)) {
        std::fprintf(stderr, "devsim create: %s\n", error.c_str());
        return 1;
    }
    std::printf("created a simulated device in %s: %u sectors, panel %dx%d at %d bpp\n",
                absolute.c_str(), options.sectors, options.width, options.height, options.bpp);
    // The note is advice: the device has been made by now, and the status stays 0.
    const std::string warning = SizeWarning(options.sectors);
    if (!warning.empty()) std::fprintf(stderr, "devsim create: note: %s\n", warning.c_str());
    return 0;
}
