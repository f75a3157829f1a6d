// The info block near the end of the built-in memory: reading, the version slots,
// writing the version block back.
#include "storage/builtin_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/results.h"
#include "tests/storage/storage_util.h"
#include "tests/support/sim_device.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using namespace storage_test;

namespace {

// Positions of the items on a memory of kSectors sectors.
constexpr uint64_t kVersionPos = 1976563200;
constexpr uint64_t kSerialPos = 1976562688;
constexpr uint64_t kOEMPos = 1976561664;

// The getters and setters in module-kind order, so slot k is checked through them.
using Getter = int32_t (BuiltinInfoGetter::*)() const;
using Setter = int (BuiltinInfoGetter::*)(int32_t);
const Getter kGet[kModuleKindCount] = {
    &BuiltinInfoGetter::GetBootVersion,          &BuiltinInfoGetter::GetHardInfoVersion,
    &BuiltinInfoGetter::GetOEMInfoVersion,       &BuiltinInfoGetter::GetRecKernelVersion,
    &BuiltinInfoGetter::GetRecFileSystemVersion, &BuiltinInfoGetter::GetKernelVersion,
    &BuiltinInfoGetter::GetLogoVersion,          &BuiltinInfoGetter::GetFileSystemVersion,
};
const Setter kSet[kModuleKindCount] = {
    &BuiltinInfoGetter::SetBootVersion,          &BuiltinInfoGetter::SetHardInfoVersion,
    &BuiltinInfoGetter::SetOEMInfoVersion,       &BuiltinInfoGetter::SetRecKernelVersion,
    &BuiltinInfoGetter::SetRecFileSystemVersion, &BuiltinInfoGetter::SetKernelVersion,
    &BuiltinInfoGetter::SetLogoVersion,          &BuiltinInfoGetter::SetFileSystemVersion,
};

// A version block present on the device: "boot" first, slot k holds version 1000 * k - 7.
std::vector<uint8_t> PresentBlock() {
    std::vector<uint8_t> b(64, 0);
    for (int k = 0; k < kModuleKindCount; ++k) {
        std::memcpy(&b[8 * k], KindInfo(ModuleKind(k)).tag, KindInfo(ModuleKind(k)).tagLength);
        uint32_t v = uint32_t(1000 * k - 7);
        for (int i = 0; i < 4; ++i) b[8 * k + 4 + i] = uint8_t(v >> (8 * i));
    }
    return b;
}

std::string Trace(const char* found, uint64_t pos) {
    return "seek ret = " + std::to_string(pos) + "\nread ret = 64\n" + found + "\n";
}
const char kFound[] = "\n******   I find some info in it! **********";
const char kNothing[] = "\n********* There is nothing in it! ***********";

TEST(BuiltinInfo, EmptyMemoryHasNothingInIt) {
    SimDevice dev;
    dev.Activate();
    BuiltinInfoGetter info;
    CaptureStdout();
    EXPECT_EQ(info.Init(kSectors), 1);
    EXPECT_EQ(GetCapturedStdout(), Trace(kNothing, kVersionPos));
    EXPECT_EQ(info.HasBuiltinInfo(), 0);
    for (Getter g : kGet) EXPECT_EQ((info.*g)(), 0);
    OEMInfoModule oem = info.GetOEMInfoModule();
    EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&oem),
                                   reinterpret_cast<uint8_t*>(&oem) + sizeof oem),
              std::vector<uint8_t>(sizeof oem, 0));
}

TEST(BuiltinInfo, PresentBlockLoadsVersionsProjectAndSerial) {
    SimDevice dev;
    std::vector<uint8_t> block = PresentBlock();
    dev.WriteImage(kVersionPos, block.data(), block.size());
    OEMInfoModule oem = {};
    std::memcpy(oem.head, "HEAD", 4);
    std::strcpy(oem.project, "PROJECT_X");
    dev.WriteImage(kOEMPos, &oem, sizeof oem);
    std::vector<uint8_t> serial = Pattern(128, 5);
    dev.WriteImage(kSerialPos, serial.data(), serial.size());
    // Bytes right after each item belong to no item.
    dev.WriteImage(kOEMPos + sizeof oem, "X", 1);
    dev.WriteImage(kSerialPos + 128, "X", 1);
    dev.Activate();

    BuiltinInfoGetter info;
    CaptureStdout();
    EXPECT_EQ(info.Init(kSectors), 1);
    EXPECT_EQ(GetCapturedStdout(), Trace(kFound, kVersionPos));
    EXPECT_EQ(info.HasBuiltinInfo(), 1);
    for (int k = 0; k < kModuleKindCount; ++k) EXPECT_EQ((info.*kGet[k])(), 1000 * k - 7) << k;
    OEMInfoModule got = info.GetOEMInfoModule();
    EXPECT_EQ(std::memcmp(&got, &oem, sizeof oem), 0);
    EXPECT_EQ(std::memcmp(info.GetSN(), serial.data(), 128), 0);
}

// Each slot counts on its own tag: a slot that does not hold it (a block never written, a
// sector a cut garbled) records no version, whatever its bytes; the OEM record is read from
// its own sector whether or not the block begins with "boot".
TEST(BuiltinInfo, ASlotWithoutItsTagRecordsNoVersion) {
    struct Case {
        const char* name;
        void (*damage)(std::vector<uint8_t>& block);
        int present;
        int32_t expected[kModuleKindCount];  // 1 for the slot's own version, 0 for none
    };
    const Case cases[] = {
        {"intact", [](std::vector<uint8_t>&) {}, 1, {1, 1, 1, 1, 1, 1, 1, 1}},
        {"the boot tag damaged: only the boot slot goes",
         [](std::vector<uint8_t>& b) { b[0] = 'B'; },
         0,
         {0, 1, 1, 1, 1, 1, 1, 1}},
        {"one character of the kernel's 2-character tag",
         [](std::vector<uint8_t>& b) { b[8 * 5 + 1] = 'N'; },
         1,
         {1, 1, 1, 1, 1, 0, 1, 1}},
        {"the bytes after a short tag are not compared",
         [](std::vector<uint8_t>& b) {
             b[8 * 2 + 3] = 0xEE;
             b[8 * 7 + 2] = 0x01;
         },
         1,
         {1, 1, 1, 1, 1, 1, 1, 1}},
        {"garbled: every slot",
         [](std::vector<uint8_t>& b) { b = Pattern(64, 77); },
         0,
         {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimDevice dev;
        std::vector<uint8_t> block = PresentBlock();
        c.damage(block);
        dev.WriteImage(kVersionPos, block.data(), block.size());
        OEMInfoModule oem = {};
        std::strcpy(oem.project, "PROJECT_X");
        dev.WriteImage(kOEMPos, &oem, sizeof oem);
        dev.Activate();

        BuiltinInfoGetter info;
        CaptureStdout();
        ASSERT_EQ(info.Init(kSectors), res::kOk);
        EXPECT_EQ(GetCapturedStdout(), Trace(c.present ? kFound : kNothing, kVersionPos));
        EXPECT_EQ(info.HasBuiltinInfo(), c.present);
        for (int k = 0; k < kModuleKindCount; ++k)
            EXPECT_EQ((info.*kGet[k])(), c.expected[k] ? 1000 * k - 7 : 0) << k;
        EXPECT_STREQ(info.GetOEMInfoModule().project, "PROJECT_X");
        BuiltinInfoGetter::VersionModule raw;
        std::memcpy(&raw, block.data(), sizeof raw);
        for (int k = 0; k < kModuleKindCount; ++k)
            EXPECT_EQ(BuiltinInfoGetter::SlotVersion(raw, ModuleKind(k)), (info.*kGet[k])()) << k;

        // What the run writes back: garbage never returns as a version.
        CaptureStdout();
        EXPECT_EQ(info.SetKernelVersion(9), 1);
        EXPECT_EQ(info.UpdateVersion(), 1);
        GetCapturedStdout();
        BuiltinInfoGetter again;
        CaptureStdout();
        ASSERT_EQ(again.Init(kSectors), res::kOk);
        GetCapturedStdout();
        EXPECT_EQ(again.HasBuiltinInfo(), 1);
        for (int k = 0; k < kModuleKindCount; ++k) {
            const int32_t want = k == 5 ? 9 : c.expected[k] ? 1000 * k - 7 : 0;
            EXPECT_EQ((again.*kGet[k])(), want) << k;
        }
        // A slot that held its tag keeps its other tag bytes as read; one that did not is
        // written afresh.
        const std::vector<uint8_t> written = dev.ReadImage(kVersionPos, 64);
        for (int k = 0; k < kModuleKindCount; ++k) {
            const size_t n = KindInfo(ModuleKind(k)).tagLength;
            for (size_t i = n; i < 4; ++i)
                EXPECT_EQ(written[8 * k + i], c.expected[k] ? block[8 * k + i] : 0) << k;
        }
    }
}

TEST(BuiltinInfo, ZeroSectorsAndMissingMemory) {
    SimDevice dev;
    std::vector<uint8_t> block = PresentBlock();
    dev.WriteImage(kVersionPos, block.data(), block.size());
    dev.Activate();
    {
        // A count of 0 reads nothing, not even a block that is there.
        BuiltinInfoGetter info;
        CaptureStdout();
        EXPECT_EQ(info.Init(0), -1);
        EXPECT_EQ(GetCapturedStdout(), "");
        EXPECT_EQ(info.HasBuiltinInfo(), 0);
        EXPECT_EQ(info.GetLogoVersion(), 0);
    }
    RemoveMemory(dev);
    BuiltinInfoGetter info;
    CaptureStdout();
    EXPECT_EQ(info.Init(kSectors), -1);
    EXPECT_EQ(info.UpdateVersion(), -1);
    EXPECT_EQ(GetCapturedStdout(), "open /dev/mmcblk0 failed !\nupdate version failed.\n");
    EXPECT_EQ(info.HasBuiltinInfo(), 0);
    for (Getter g : kGet) EXPECT_EQ((info.*g)(), 0);
}

// No slot held its tag, so each goes back as a new device's would: its tag's characters on
// zeros, the version set or 0. The rest of the sector is not touched.
TEST(BuiltinInfo, UpdateVersionWritesAnUntaggedSlotAfreshAndNothingAroundTheBlock) {
    SimDevice dev;
    // An absent block full of 0xA5, and marker bytes on both sides of it.
    std::vector<uint8_t> sector(512 + 2, 0xA5);
    sector.front() = 0x11;
    sector.back() = 0x22;
    dev.WriteImage(kVersionPos - 1, sector.data(), sector.size());
    dev.Activate();

    BuiltinInfoGetter info;
    CaptureStdout();
    ASSERT_EQ(info.Init(kSectors), res::kOk);
    EXPECT_EQ(info.HasBuiltinInfo(), 0);
    EXPECT_EQ((info.*kSet[5])(42), 1);  // kernel
    EXPECT_EQ((info.*kSet[7])(-3), 1);  // main file system
    EXPECT_EQ((info.*kSet[0])(0x01020304), 1);
    GetCapturedStdout();

    CaptureStdout();
    EXPECT_EQ(info.UpdateVersion(), 1);
    EXPECT_EQ(GetCapturedStdout(), "seek ret = 1976563200\nwrite ret = 64 \n");

    const uint8_t A = 0xA5;
    const std::vector<uint8_t> expected = {
        'b', 'o', 'o', 't', 4,    3,    2,    1,     // boot
        'h', 'a', 'r', 'd', 0,    0,    0,    0,     // hard info: no version recorded
        'o', 'e', 'm', 0,   0,    0,    0,    0,     // OEM info: 3 tag bytes
        'r', 'c', 'k', 'n', 0,    0,    0,    0,     // recovery kernel
        'r', 'c', 'f', 's', 0,    0,    0,    0,     // recovery file system
        'k', 'n', 0,   0,   42,   0,    0,    0,     // kernel: 2 tag bytes
        'l', 'o', 'g', 'o', 0,    0,    0,    0,     // logo
        'f', 's', 0,   0,   0xFD, 0xFF, 0xFF, 0xFF,  // main file system
    };
    EXPECT_EQ(dev.ReadImage(kVersionPos, 64), expected);
    EXPECT_EQ(dev.ReadImage(kVersionPos - 1, 1)[0], 0x11);
    EXPECT_EQ(dev.ReadImage(kVersionPos + 64, 448), std::vector<uint8_t>(448, A));
    EXPECT_EQ(dev.ReadImage(kVersionPos + 512, 1)[0], 0x22);

    // The next start finds the block, with the versions just stored.
    BuiltinInfoGetter again;
    CaptureStdout();
    ASSERT_EQ(again.Init(kSectors), res::kOk);
    EXPECT_EQ(GetCapturedStdout(), Trace(kFound, kVersionPos));
    EXPECT_EQ(again.GetKernelVersion(), 42);
    EXPECT_EQ(again.GetFileSystemVersion(), -3);
}

// Positions are 64-bit: on a memory of 4 GiB and more the block is where it belongs,
// not at the position wrapped to 32 bits.
TEST(BuiltinInfo, MemoryAbove4GiB) {
    DeviceOptions big;
    big.sectors = 8388608 + 4096;
    SimDevice dev(big);
    const uint64_t pos = (uint64_t(big.sectors) - 2053) * 512;  // 4296013312
    const uint64_t wrapped = pos & 0xFFFFFFFFu;
    std::vector<uint8_t> block = PresentBlock();
    dev.WriteImage(pos, block.data(), block.size());
    dev.Activate();

    BuiltinInfoGetter info;
    CaptureStdout();
    ASSERT_EQ(info.Init(big.sectors), res::kOk);
    EXPECT_EQ(GetCapturedStdout(), Trace(kFound, 4296013312ull));
    EXPECT_EQ(info.GetLogoVersion(), 5993);
    EXPECT_EQ(info.SetLogoVersion(7), res::kOk);
    CaptureStdout();
    EXPECT_EQ(info.UpdateVersion(), 1);
    EXPECT_EQ(GetCapturedStdout(), "seek ret = 4296013312\nwrite ret = 64 \n");
    EXPECT_EQ(dev.ReadImage(pos + 8 * 6 + 4, 4), (std::vector<uint8_t>{7, 0, 0, 0}));
    EXPECT_EQ(dev.ReadImage(wrapped, 64), std::vector<uint8_t>(64, 0));
}

// A write that the memory refuses or takes only in part is reported as a failure.
TEST(BuiltinInfo, FailedOrShortWriteOfTheBlock) {
    struct Case {
        const char* what;
        uint64_t imageBytes;  // the memory's real length (the count says kSectors)
        const char* writeLine;
    };
    const Case cases[] = {
        {"ends before the block", kVersionPos, "write ret = -1 \n"},
        {"ends inside the block", kVersionPos + 32, "write ret = 32 \n"},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.what);
        SimDevice dev;
        ASSERT_EQ(truncate(dev.Path("/dev/mmcblk0").c_str(), off_t(t.imageBytes)), 0);
        dev.Activate();
        BuiltinInfoGetter info;
        CaptureStdout();
        ASSERT_EQ(info.Init(kSectors), res::kOk);
        GetCapturedStdout();
        CaptureStdout();
        EXPECT_EQ(info.UpdateVersion(), -1);
        EXPECT_EQ(GetCapturedStdout(), std::string("seek ret = 1976563200\n") + t.writeLine +
                                           "update version failed.\n");
    }
}

// The block counts only once it is on the memory itself: a flush that reports a write-back
// error, or a write the memory drops while acknowledging it, is a failure too.
TEST(BuiltinInfo, BlockThatDoesNotReachTheMemory) {
    const std::pair<const char*, std::string> cases[] = {
        {"UPDATER_SIM_FLUSH_FAIL", "1"},
        {"UPDATER_SIM_LOST_WRITE", std::to_string(kVersionPos / 512)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        setenv(c.first, c.second.c_str(), 1);
        SimDevice dev;
        dev.Activate();
        unsetenv(c.first);
        BuiltinInfoGetter info;
        CaptureStdout();
        ASSERT_EQ(info.Init(kSectors), res::kOk);
        GetCapturedStdout();
        EXPECT_EQ(info.SetLogoVersion(7), res::kOk);
        CaptureStdout();
        EXPECT_EQ(info.UpdateVersion(), -1);
        EXPECT_EQ(GetCapturedStdout(),
                  "seek ret = 1976563200\nwrite ret = 64 \nupdate version failed.\n");
    }
}

// A memory too small to hold the info block: nothing is read from, or written to, some
// other place instead (such as the partition table at the start).
TEST(BuiltinInfo, MemoryTooSmallForTheBlockIsNeverWritten) {
    DeviceOptions tiny;
    tiny.sectors = 2000;
    SimDevice dev(tiny);
    std::vector<uint8_t> block = PresentBlock();
    dev.WriteImage(0, block.data(), block.size());
    dev.Activate();

    BuiltinInfoGetter info;
    CaptureStdout();
    EXPECT_EQ(info.Init(tiny.sectors), 1);
    EXPECT_EQ(info.UpdateVersion(), -1);
    std::string out = GetCapturedStdout();
    EXPECT_NE(out.find(kNothing), std::string::npos) << out;
    EXPECT_NE(out.find("update version failed.\n"), std::string::npos) << out;
    EXPECT_EQ(info.HasBuiltinInfo(), 0);
    EXPECT_EQ(dev.ReadImage(0, 64), block);
}

}  // namespace
