// The entry point: announces the run, finds the built-in memory, prepares it, runs the
// update sequence and ends the run with a reboot or, in factory mode, with the LED.
#include <fcntl.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "display/eink.h"
#include "driver/checked_package.h"
#include "driver/signature_check.h"
#include "driver/updater.h"
#include "led/led.h"
#include "package/update_package.h"
#include "partition/mbr.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/printable.h"
#include "platform/results.h"
#include "storage/builtin_info.h"

namespace {

constexpr size_t kPathMax = 256;  // the package path with its terminating zero

// A decimal number as atoi reads it (blanks, a sign, digits up to the first other
// character, 0 without digits), kept within 32 bits.
int32_t ParseFlag(const char* text) {
    long value = std::strtol(text, nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// Reads the sector count of the built-in memory. A count is accepted only when the file
// holds digits (and a line end), fits 32 bits and covers every module region, so no
// position is ever counted back from a count of 0. On refusal prints one line and
// returns false.
bool ReadSectorCount(int32_t* sectors) {
    int fd = plat::Open(paths::kBuiltinMemorySize, O_RDONLY);
    if (fd < 0) {
        std::printf("bad size of the built-in memory: cannot open %s\n", paths::kBuiltinMemorySize);
        return false;
    }
    char text[16] = {};
    ssize_t got = plat::Read(fd, text, sizeof text);
    plat::Close(fd);
    if (got <= 0) {
        std::printf("bad size of the built-in memory: cannot read %s\n", paths::kBuiltinMemorySize);
        return false;
    }
    size_t length = static_cast<size_t>(got);

    size_t digits = 0;
    while (digits < length && text[digits] >= '0' && text[digits] <= '9') ++digits;
    size_t rest = digits;
    while (rest < length && (text[rest] == '\n' || text[rest] == '\r')) ++rest;
    uint64_t value = 0;
    bool ok = digits > 0 && digits <= 10 && rest == length;
    for (size_t i = 0; ok && i < digits; ++i) value = value * 10 + (text[i] - '0');
    // A keyed device keeps its rollback floor in sectors 1 and 2: no region may reach them.
    const uint32_t least =
        KeysBuiltIn() ? RollbackFloor::kMinSectors : BuiltinInfoGetter::kMinSectors;
    ok = ok && value >= least && value <= INT32_MAX;
    if (!ok) {
        char shown[sizeof text * 4 + 1];
        // Zero bytes are shown too (the file has no fixed field); the backslash stays as
        // this line has always shown it.
        plat::Printable(text, length, plat::kDropLineEnds | plat::kBackslashAsIs, shown,
                        sizeof shown);
        std::printf("bad size of the built-in memory: '%s'\n", shown);
        return false;
    }
    *sectors = static_cast<int32_t>(value);
    return true;
}

// A field run that ends with the reboot flag set does not restart the device: every start
// would run the updater again and meet the same end, draining the battery. It says so and
// waits for a person.
void UnfinishedEnd() {
    std::puts("Update not finished: the device waits to be restarted with the update card in it.");
    epd_display(
        "Update not finished!\nInsert the card with the update\npackage and restart "
        "the device.\n");
    eink_deinit();
}

void FailedEnd(int32_t factoryMode, int result) {
    if (factoryMode) {
        led_flash_4hz();
        eink_deinit();
    } else if (RebootFlagSet() || result == res::kFlagWrite) {
        // A flag that cannot be written: a restart would not come back to the updater (or
        // would never leave it).
        UnfinishedEnd();
    } else {
        eink_deinit();
        plat::System(cmds::kReboot);
    }
}

void SuccessfulEnd(int32_t factoryMode) {
    delete g_builtinInfo;
    g_builtinInfo = nullptr;
    delete g_updatePackageInfo;
    g_updatePackageInfo = nullptr;
    plat::Sync();
    std::puts(
        "----------------------------------------------\n\n"
        "------               The End         ---------\n\n"
        "----------------------------------------------\n");
    epd_display(
        "\n----------------------------\n\n------    The End    -------\n\n"
        "----------------------------\n\n");
    eink_deinit();
    if (factoryMode)
        led_on();
    else
        plat::System(cmds::kReboot);
}

// Nothing else happens at the voltage-adjustment stop: no LED, no memory, no reboot.
void VoltageStop() {
    epd_display("Adjusting the voltage !\n");
    epd_display("I will not reboot!\n");
    eink_deinit();
}

// Another project's package: nothing has been written, no version stored, the reboot flag
// and the package stream left as they are.
void WrongPackageStop() {
    std::puts("Wrong update package!");
    // An update left unfinished with this card in: a reboot would only stop here again.
    if (RebootFlagSet()) {
        epd_display("Warning: Wrong update package!\n");
        UnfinishedEnd();
        return;
    }
    epd_display("Warning: Wrong update package!\nRebooting ...\n");
    plat::System(cmds::kReboot);
    eink_deinit();
}

// The first run of a two-run update has stored its versions (and closed the package): the
// flag asks the next start to go on. A flag that cannot be set would let the next start skip
// the rest of the update: no reboot then, one console line and one panel line; false.
bool MidwayRebootEnd() {
    epd_display("To be continued, don't do anything!\n");
    if (!SetRebootFlag(true)) {
        std::puts(
            "The reboot flag cannot be set: the device does not restart into the rest of "
            "the update.");
        epd_display("Error: Reboot flag cannot be set!\n");
        return false;
    }
    plat::Sync();
    plat::System(cmds::kReboot);
    eink_deinit();
    return true;
}

// The run's one way out: the end that `result` asks for, recorded; the exit status.
int EndRun(int32_t factoryMode, int result) {
    int status = 0;
    switch (result) {
        case res::kVoltageStop:
            VoltageStop();
            break;
        case res::kWrongPackageStop:
            WrongPackageStop();
            break;
        case res::kMidwayReboot:
            if (MidwayRebootEnd()) break;
            result = res::kFlagWrite;
            status = 1;
            FailedEnd(factoryMode, result);
            break;
        default:
            status = 1;
            if (result < 0)
                FailedEnd(factoryMode, result);
            else
                SuccessfulEnd(factoryMode);
            break;
    }
    plat::RecordEnd(result, g_runStep);
    return status;
}

// Everything from the voltage check to the end of the update sequence: the run's result.
int RunUpdate(int32_t factoryMode, const char* updateFile) {
    if (plat::Exists(paths::kVoltageFile)) return res::kVoltageStop;
    ReadRebootFlag();

    // With keys built in, a package is refused before anything is written. The voltage stop
    // comes first: nothing else happens there, not even the check.
    const int signature = CheckPackageSignature(updateFile);
    led_flash_1hz();
    if (signature < 0) {
        ShowSignatureRefusal(signature);
        return signature;
    }
    // An older package than the device has installed is refused just as early.
    const int floor = CheckRollbackFloor();
    if (floor < 0) return floor;
    if (!plat::Exists(paths::kBuiltinMemory)) return res::kNoBuiltinMemory;
    if (!ReadSectorCount(&g_mmcblk)) return res::kBadSectorCount;

    uint64_t bytes = static_cast<uint64_t>(g_mmcblk) * 512;
    std::printf("\n\n[Built-in Memory]\nblock :\t\t\t%d\nbytes(block*512) : %" PRIu64 "\n\n",
                g_mmcblk, bytes);
    epd_display("[Built-in Memory]\nblock:%d\nbytes:%" PRIu64 "\n", g_mmcblk, bytes);

    g_builtinInfo = new (std::nothrow) BuiltinInfoGetter();
    if (!g_builtinInfo) {
        std::puts("no memory for the info block");
        return res::kNoBuffer;
    }
    // A memory that cannot be opened here holds no info block; the storage step and the
    // first image find it and end the run with their own codes.
    (void)g_builtinInfo->Init(static_cast<uint32_t>(g_mmcblk));
    // The package is looked at (silently) before the storage step: a package that will be
    // refused must not cost the table, the format or the waveform tool; a delta whose base the
    // memory lacks, and whatever the run after a mid-way reboot would refuse, is refused here,
    // before anything is written.
    bool endsNow = false;
    const int packageCheck = CheckPackageFile(updateFile, factoryMode, &endsNow);
    if (endsNow) return packageCheck;
    // A package the look found unusable is refused before the storage step too: the sequence
    // reads it again to say why, and writes nothing, not even the table.
    if (packageCheck == res::kDamagedPackage || packageCheck == res::kImageTooLarge ||
        packageCheck == res::kStoredNeedsKeys || packageCheck == res::kWrongPackageFound) {
        mbr_format_withheld(factoryMode, packageCheck);
        return Update(factoryMode, updateFile, true);
    }
    g_runStep = "storage";
    // The raw regions and the info block fill the last kMinSectors sectors: no partition may
    // reach them.
    MbrOverlapFinding overlap;
    const int prepared = MBR(factoryMode, packageCheck, BuiltinInfoGetter::kMinSectors, &overlap,
                             KeysBuiltIn() ? RollbackFloor::kLastSector : 0);
    if (prepared == res::kPartitionOverlap) {
        epd_display("Error: Partition %d overlaps %s!\n", overlap.partition,
                    mbr_overlap_text(overlap.with, true));
    }
    // A table that is not on the memory, not in use yet or in the way of other regions:
    // nothing more is written in this run.
    if (prepared < 0) return prepared;
    return Update(factoryMode, updateFile, false);
}

// A launcher may leave SIGCHLD ignored or blocked; then system() gets no status from its
// child, every command counts as failed and is run a second time. The default action and
// an unblocked signal give every command one run and its real status.
void RestoreChildSignal() {
    std::signal(SIGCHLD, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void Usage(const char* program) {
    std::printf(
        "usage: %s FACTORYMODE PACKAGE\n"
        "Installs the update package PACKAGE (a path of at most %zu characters).\n"
        "  FACTORYMODE  0: a field update: writes the images the package changes and\n"
        "               ends with a reboot; any other number: factory mode: writes\n"
        "               every image, formats partition 1, and the LED tells the\n"
        "               outcome (lit: success, fast flashing: failure)\n"
        "  --help       this text\n"
        "  --version    the version and the build stamp\n",
        program, kPathMax - 1);
}

// 0 when the arguments ask for a run; otherwise what main returns (-1 standing for 0 after
// --help or --version).
int CheckArguments(const char* program, int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        Usage(program);
        return -1;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        const char* slash = std::strrchr(program, '/');
        std::printf("%s %s (build %s.%s)\n", slash ? slash + 1 : program, g_version, g_buildDate,
                    g_buildTime);
        return -1;
    }
    if (argc < 3 || std::strlen(argv[2]) >= kPathMax) {
        std::fprintf(stderr,
                     "usage: %s FACTORYMODE PACKAGE (a package path of at most %zu characters; "
                     "--help says more)\n",
                     program, kPathMax - 1);
        return 2;
    }
    return 0;
}

}  // namespace

int updater_main(int argc, char** argv) {
    RestoreChildSignal();
    // The arguments first: a call that is refused, or only asks for help, is no run (the
    // platform counts a run from its start).
    const char* program = (argc > 0 && argv[0]) ? argv[0] : "updater";
    if (int rc = CheckArguments(program, argc, argv)) return rc < 0 ? 0 : rc;
    if (int rc = plat::Init()) return rc;

    std::printf("\n\n----------\n%s:\n%s.%s\n------------\n\n", program, g_buildDate, g_buildTime);
    PrintTrustedKeys();
    int32_t factoryMode = ParseFlag(argv[1]);
    char updateFile[kPathMax];
    std::memset(updateFile, 0, sizeof updateFile);
    std::memcpy(updateFile, argv[2], std::strlen(argv[2]));
    std::printf("factoryMode : %d\n", factoryMode);
    std::printf("updateFile : %s\n", updateFile);

    g_runStep = "start";
    eink_init();
    epd_display("\n\n--Updater Version--:%s-%s\n", g_buildDate, g_buildTime);
    return EndRun(factoryMode, RunUpdate(factoryMode, updateFile));
}
