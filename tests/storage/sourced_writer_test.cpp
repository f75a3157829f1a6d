// The region writer on images whose blocks are made from the memory's bytes: signed packages
// laid out by hand from the format, written onto a simulated memory that holds the base. The
// blocks go in their write order, each made against its sources as the memory holds them when
// its turn comes; a source or a kept sector that changed since the check stops the write before
// any byte of its block, and a run cut anywhere is finished by the next one.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "package/block_codec.h"
#include "package/signature.h"
#include "platform/results.h"
#include "storage/builtin_info.h"
#include "tests/package/sourced_package.h"
#include "tests/storage/sourced_scene.h"
#include "tests/storage/storage_util.h"
#include "tests/support/region_layout.h"
#include "tests/support/sim_device.h"
#include "tests/support/test_key.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using namespace storage_test;
using namespace sourced_scene;

namespace {

using Bytes = std::vector<uint8_t>;
using pkgsig::SourceRange;
using sourced::kB;

constexpr uint32_t kFsStart = 100000;  // sector of partition 2 in the tests' table
constexpr uint64_t kFsPos = uint64_t(kFsStart) * 512;

// The check the updater's sequence gives the writer, over a package found good: every answer
// from the signature block. Each prefix a block was expanded against is kept.
struct SignedCheck : BuiltinInfoGetter::ImageCheck {
    SignedCheck(const pkgsig::SignatureInfo& i, const pkgsig::ManifestEntry* e)
        : info(i), entry(e) {}
    int32_t BlockSize() const override { return int32_t(info.blockSize); }
    bool Holds(int64_t index, const uint8_t* bytes, size_t length) override {
        return pkgsig::BlockAsSigned(info, entry, index, bytes, length);
    }
    bool StoredBlock(int64_t index, uint32_t* storedLength, int64_t* fileOffset) override {
        return pkgsig::StoredBlock(info, entry, index, storedLength, fileOffset);
    }
    bool ExpandStored(int64_t index, pkgblk::Expander& expander, const uint8_t* stored,
                      uint32_t storedLength, uint8_t* out, size_t length) override {
        return pkgsig::ExpandAsSigned(info, entry, index, expander, stored, storedLength, out,
                                      length);
    }
    int64_t WriteOrderAt(int64_t k) override { return pkgsig::WriteOrderAt(info, entry, k); }
    bool BlockSources(int64_t index, std::vector<SourceRange>* ranges) override {
        return pkgsig::BlockSources(info, entry, index, ranges);
    }
    const uint8_t* WrittenMap(int64_t index) override {
        return pkgsig::WrittenMap(info, entry, index);
    }
    bool ExpandSourced(int64_t index, pkgblk::Expander& expander, const uint8_t* stored,
                       uint32_t storedLength, const uint8_t* prefix, size_t prefixLength,
                       uint8_t* out, size_t length) override {
        {
            // A lane may make the block the writer writes next.
            std::lock_guard<std::mutex> hold(lock);
            prefixes[index] = Bytes(prefix, prefix + prefixLength);
        }
        return pkgsig::StoredAsSigned(info, entry, index, stored, storedLength) &&
               expander.ExpandAgainst(prefix, prefixLength, stored, storedLength, out, length);
    }
    const pkgsig::SignatureInfo& info;
    const pkgsig::ManifestEntry* entry;
    std::mutex lock;
    std::map<int64_t, Bytes> prefixes;
};

// A block made against 1 MiB, its matches reaching the prefix's first byte: the base's block
// 4 to 7, the new block 0 their first and last 128 KiB; block 1 is the base's (left out).
sourced::Section MiBScene() {
    sourced::Section s;
    s.tag = "fs";
    s.base = Noise(8 * kB, 5);
    s.image = Slice(s.base, 4 * kB, kB / 2);
    Append(s.image, Slice(s.base, 8 * kB - kB / 2, kB / 2));
    Append(s.image, Slice(s.base, kB, kB));
    s.order = {0, 1};
    s.sources = {{{4 * kB, uint32_t(pkgblk::kMaxPrefix)}}};
    return s;
}

// A simulated memory with partition 2 in its table, holding a scene's base in the kind's region,
// and the scene's package, found good.
struct Rig {
    explicit Rig(const sourced::Section& s)
        : scene(s),
          kind(s.tag == "fs"    ? ModuleKind::kFileSystem
               : s.tag == "oem" ? ModuleKind::kOEMInfo
                                : ModuleKind::kKernel) {
        dev.WritePartitionTable({{0, 0}, {kFsStart, 819200}});
        dev.Activate();
        CaptureStdout();
        EXPECT_EQ(info.Init(kSectors), res::kOk);
        GetCapturedStdout();
        start = kind == ModuleKind::kFileSystem ? kFsPos
                : kind == ModuleKind::kOEMInfo ? layout::RegionStart(layout::kOem, kSectors, kFsPos)
                                               : layout::RegionStart(layout::kKn, kSectors, kFsPos);
        package = sourced::Encode(sourced::Make({s}), testkey::TestKey());
        package.push_back(0);  // fmemopen wants one byte more
        FILE* f = fmemopen(package.data(), package.size() - 1, "rb");
        const pkgsig::PublicKey key = pkgsig::PublicKeyOf(testkey::TestKey());
        EXPECT_EQ(pkgsig::VerifyPackage(f, &key, 1, &signedInfo), res::kOk) << signedInfo.reason;
        std::fclose(f);
        EXPECT_TRUE(pkgsig::HasSources(signedInfo));
        PutBase();
    }
    void PutBase() const { dev.WriteImage(start, scene.base.data(), scene.base.size()); }
    // The region as the memory holds it, as long as the base.
    Bytes Region() const { return dev.ReadImage(start, scene.base.size()); }
    // What the region must hold once the image is written: the image, then the base.
    Bytes Written() const {
        Bytes out = scene.image;
        out.insert(out.end(), scene.base.begin() + long(scene.image.size()), scene.base.end());
        return out;
    }
    // The region with the image's blocks `blocks` written and the rest as `now`.
    Bytes WithBlocks(std::vector<size_t> blocks, Bytes now) const {
        for (size_t b : blocks) {
            const size_t n = std::min<size_t>(kB, scene.image.size() - b * kB);
            std::copy(scene.image.begin() + long(b * kB), scene.image.begin() + long(b * kB + n),
                      now.begin() + long(b * kB));
        }
        return now;
    }
    int Write(SignedCheck& check) {
        info.SetImageCheck(&check);
        // From a file the writer reads the package by position and makes the next block on a
        // lane while it writes one; from memory, as a stream, every block on its own thread.
        FILE* f = fromFile ? std::tmpfile() : fmemopen(package.data(), package.size() - 1, "rb");
        if (fromFile && f != nullptr) {
            std::fwrite(package.data(), 1, package.size() - 1, f);
            std::rewind(f);
        }
        CaptureStdout();
        const int32_t size = int32_t(scene.image.size());
        const int rc = kind == ModuleKind::kFileSystem ? info.UpdateFileSystem(f, size)
                       : kind == ModuleKind::kOEMInfo  ? info.UpdateOEMInfo(f, size)
                                                       : info.UpdateKernel(f, size);
        GetCapturedStdout();
        std::fclose(f);
        info.SetImageCheck(nullptr);
        return rc;
    }
    int Write() {
        SignedCheck check(signedInfo, &signedInfo.sections[0]);
        return Write(check);
    }
    // The write in a child process with the power cut as `knob` says at write call `k` (no cut
    // for an empty knob): "cut", or the writer's result.
    std::string WriteInChild(const std::string& knob, int k, bool volatileCache) {
        std::fflush(stdout);
        const pid_t pid = fork();
        if (pid == 0) {
            if (!knob.empty()) setenv(knob.c_str(), std::to_string(k).c_str(), 1);
            if (volatileCache) setenv("UPDATER_SIM_CACHE", "volatile", 1);
            dev.Activate();
            _exit(Write() + 64);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGKILL ? "cut" : "signal";
        return std::to_string(WEXITSTATUS(status) - 64);
    }

    sourced::Section scene;
    ModuleKind kind;
    SimDevice dev;
    BuiltinInfoGetter info;
    uint64_t start = 0;
    Bytes package;
    pkgsig::SignatureInfo signedInfo;
    bool fromFile = true;
};

// Block by block in the write order: each block made against the bytes its ranges name as the
// base holds them (a source in a sector a later block writes is read before that block is
// written), the region then the new image and past it the base untouched, in the main file
// system's 256 KiB chunks as in a raw region's sectors; a block made against a whole 1 MiB too.
TEST(SourcedWriter, BlocksGoInTheirOrderEachMadeFromTheBaseBytesItNames) {
    for (int i = 0; i < 6; ++i) {
        const sourced::Section s = i / 2 == 0 ? Scene("fs") : i / 2 == 1 ? Scene("kn") : MiBScene();
        SCOPED_TRACE(s.tag + " " + std::to_string(s.image.size()) + (i % 2 ? " from memory" : ""));
        Rig rig(s);
        rig.fromFile = i % 2 == 0;
        SignedCheck check(rig.signedInfo, &rig.signedInfo.sections[0]);
        ASSERT_EQ(rig.Write(check), res::kOk);
        EXPECT_EQ(rig.Region(), rig.Written());
        for (size_t b = 0; b < s.sources.size(); ++b) {
            if (s.sources[b].empty()) continue;
            SCOPED_TRACE("block " + std::to_string(b));
            EXPECT_EQ(check.prefixes[int64_t(b)], sourced::SourceBytes(s.base, s.sources[b]));
        }
        // Written again, the memory holds every block: nothing changes, nothing is made again.
        SignedCheck again(rig.signedInfo, &rig.signedInfo.sections[0]);
        ASSERT_EQ(rig.Write(again), res::kOk);
        EXPECT_TRUE(again.prefixes.empty());
        EXPECT_EQ(rig.Region(), rig.Written());
    }
}

// The OEM info image's sector that holds the version block takes the block as the run holds it
// (here a slot a cut garbled, which the run reads as none), not the image's bytes: that sector
// may be written whatever the image's map says of it, and only that one.
TEST(SourcedWriter, TheVersionBlocksSectorOfTheOEMInfoIsTheRunsOwn) {
    sourced::Section s;
    s.tag = "oem";
    s.base = sourced::Text(2048, 4);
    Bytes block = layout::VersionBlock({3, 0, 0, 0, 0, 0, 0, 0});
    block[8] ^= 0x20;  // the second slot's tag garbled
    std::copy(block.begin(), block.end(), s.base.begin() + 1536);
    s.image = s.base;
    s.image[100] ^= 0x01;  // sector 0 changes, sector 3 is the base's
    Rig rig(s);
    CaptureStdout();
    ASSERT_EQ(rig.info.Init(kSectors), res::kOk);  // reads the block the base holds
    GetCapturedStdout();
    ASSERT_EQ(rig.Write(), res::kOk);
    Bytes expected = s.image;
    Bytes recorded = block;
    std::fill(recorded.begin() + 8, recorded.begin() + 16, 0);  // the slot read as none
    std::copy(recorded.begin(), recorded.end(), expected.begin() + 1536);
    EXPECT_EQ(rig.Region(), expected);
}

// The memory no longer holds what the check before the run found, or the card gives other
// stored bytes than it did to the check: -27, the blocks before in the order written, nothing of
// the block at fault nor of any after it.
TEST(SourcedWriter, ABlockWhoseSourceOrKeptSectorChangedIsNotWrittenAtAll) {
    constexpr size_t kNone = ~size_t(0);
    struct Case {
        const char* name;
        size_t changed;              // region byte changed after the check
        int64_t frameOf;             // or: the block whose stored frame changed on the card
        std::vector<size_t> before;  // blocks written before the stop
    } cases[] = {
        // Block 0's source, in block 1's place: block 2 is written first.
        {"a source of the second block written", kB + 1000, -1, {2}},
        // The first block written: nothing at all.
        {"a source of the first block written", 5 * kB + 5000, -1, {}},
        // Block 3's sector 35, which it keeps and no block takes as a source: its frame is made,
        // its digest good, but it would differ from the memory in a sector it may not write.
        {"a sector the third block keeps", 3 * kB + 35 * 512 + 9, -1, {2, 0}},
        // Block 3's source past the image's end.
        {"a source past the image", 6 * kB + 4000, -1, {2, 0}},
        // Block 0's frame as the card gives it to the writer: never expanded.
        {"a frame read again from the card", kNone, 0, {2}},
    };
    for (int i = 0; i < 4; ++i) {
        const char* tag = i / 2 ? "kn" : "fs";
        Rig rig(Scene(tag));
        rig.fromFile = i % 2 == 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(tag) + ": " + c.name + (rig.fromFile ? "" : " (from memory)"));
            rig.PutBase();
            Bytes now = rig.scene.base;
            const Bytes package = rig.package;
            if (c.changed != kNone) {
                now[c.changed] ^= 0x01;
                rig.dev.WriteImage(rig.start + c.changed, &now[c.changed], 1);
            } else {
                uint32_t n = 0;
                int64_t at = 0;
                ASSERT_TRUE(pkgsig::StoredBlock(rig.signedInfo, &rig.signedInfo.sections[0],
                                                c.frameOf, &n, &at));
                rig.package[size_t(at) + n / 2] ^= 0x01;
            }
            EXPECT_EQ(rig.Write(), res::kChangedDuringRun);
            EXPECT_EQ(rig.Region(), rig.WithBlocks(c.before, now));
            rig.package = package;
        }
    }
}

// A power cut at any write call of the image, torn, after it or garbling what it wrote, with the
// durable and the volatile cache: the same package written again finishes the image. (A block
// whose sources a later block overwrites is made durable before that block's first write, so no
// cache that writes back out of order can keep the later write and lose the earlier one.)
TEST(SourcedWriter, ACutAnywhereIsFinishedByTheNextRun) {
    Rig rig(Scene("fs"));
    // The write calls of a whole run: the first cut point that no longer fires.
    int calls = 0;
    for (int k = 1; k < 40; ++k) {
        rig.PutBase();
        const std::string got = rig.WriteInChild("UPDATER_SIM_POWER_CUT_AFTER", k, false);
        if (got != "cut") {
            ASSERT_EQ(got, "1");
            calls = k - 1;
            break;
        }
    }
    ASSERT_GE(calls, 4);  // at least a write for each block made
    for (const char* knob :
         {"UPDATER_SIM_POWER_CUT", "UPDATER_SIM_POWER_CUT_AFTER", "UPDATER_SIM_POWER_CUT_GARBLE"}) {
        for (bool volatileCache : {false, true}) {
            for (int k = 1; k <= calls; ++k) {
                SCOPED_TRACE(std::string(knob) + "=" + std::to_string(k) +
                             (volatileCache ? " volatile" : " durable"));
                rig.PutBase();
                EXPECT_EQ(rig.WriteInChild(knob, k, volatileCache), "cut");
                EXPECT_EQ(rig.WriteInChild("", 0, volatileCache), "1");
                EXPECT_EQ(rig.Region(), rig.Written());
            }
        }
    }
}

// Drawn scenes (seeded): blocks left out, new, patched in place and moved from anywhere the
// order allows, in drawn orders, the main file system and a raw region, each written whole and
// byte for byte, and again after a drawn cut (torn, after or garbling a drawn write call, either
// cache) followed by a second run. (The memory programs whole sectors: a cut that garbles the
// image's last sector, which the image fills only in part, garbles the rest of it too.)
TEST(SourcedWriter, DrawnScenesInstallByteForByteAlsoAfterACut) {
    const char* knobs[] = {"UPDATER_SIM_POWER_CUT", "UPDATER_SIM_POWER_CUT_AFTER",
                           "UPDATER_SIM_POWER_CUT_GARBLE"};
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        std::mt19937 rng(seed * 7919u);
        const std::string tag = seed % 2 ? "fs" : "kn";
        Rig rig(Drawn(tag, seed, 5 + rng() % 5));
        rig.fromFile = seed % 3 != 0;
        const std::string knob = knobs[rng() % 3];
        const bool volatileCache = rng() % 2 == 1;
        const int k = 1 + int(rng() % (tag == "fs" ? 6 : 400));
        SCOPED_TRACE("seed " + std::to_string(seed) + " " + tag + ", " + knob + "=" +
                     std::to_string(k) + (volatileCache ? " volatile" : " durable"));
        ASSERT_EQ(rig.Write(), res::kOk);
        EXPECT_EQ(rig.Region(), rig.Written());
        rig.PutBase();
        const std::string cut = rig.WriteInChild(knob, k, volatileCache);
        EXPECT_TRUE(cut == "cut" || cut == "1") << cut;
        EXPECT_EQ(rig.WriteInChild("", 0, volatileCache), "1");
        Bytes region = rig.Region(), written = rig.Written();
        const size_t end = (rig.scene.image.size() + 511) / 512 * 512;
        std::fill(region.begin() + long(rig.scene.image.size()), region.begin() + long(end), 0);
        std::fill(written.begin() + long(rig.scene.image.size()), written.begin() + long(end), 0);
        EXPECT_EQ(region, written);
    }
}

}  // namespace
