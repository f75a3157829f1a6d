// updpkg delta on seeded pairs of file-system-like images (files moved, added, removed, grown,
// rebuilt; built again or changed in place): each delta, written by a reference writer over the
// old region in its write order as the layout says (a block's frame expanded against its
// sources as the region then holds them, only differing sectors written), gives the new image
// byte for byte, never reads a sector already overwritten, and after a cut at any block of the
// order (its written sectors half done, one garbled) still passes the check before writing and
// is finished by a second run.
#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "package/module_kind.h"
#include "package/package_builder.h"
#include "package/signature.h"
#include "platform/results.h"
#include "tests/support/program_bytes.h"
#include "tests/support/sim_device.h"
#include "tests/tools/updpkg_folder.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kB = pkgsig::kDigestBlockSize;
constexpr size_t kGrain = 1024;
constexpr size_t kMeta = 16 * kGrain;      // the "inode tables and bitmaps" in front
constexpr size_t kImage = 3 * kB + 70000;  // a short last block

const std::string kKeys = std::string(TEST_DATA_DIR) + "/keys/";
const std::string kTestSecret = kKeys + "test-only-DO-NOT-SHIP.key";

// A few bytes of every 4 KiB page changed, as a rebuild changes addresses and strings.
void Rebuild(Bytes& f, std::mt19937& rng) {
    for (size_t page = 0; page < f.size(); page += 4096)
        for (int k = 0; k < 3; ++k) f[std::min(f.size() - 1, page + rng() % 4096)] ^= 0x5a;
}

struct Tree {
    std::vector<Bytes> files;
};

// Files one after another from grain boundaries, a metadata area in front that names the build
// and each file's place, zeros after.
Bytes Layout(const Tree& t, uint32_t build) {
    Bytes img(kImage, 0);
    std::mt19937 meta(build);
    for (size_t i = 0; i < kMeta; i += 64) img[i] = uint8_t(meta());
    uint64_t at = kMeta;
    for (size_t i = 0; i < t.files.size(); ++i) {
        const Bytes& f = t.files[i];
        if (at + f.size() > img.size()) break;
        std::copy(f.begin(), f.end(), img.begin() + long(at));
        std::memcpy(&img[16 + 8 * (i % 100)], &at, sizeof at);
        at += (f.size() + kGrain - 1) / kGrain * kGrain;
    }
    return img;
}

Tree MakeTree(uint32_t seed) {
    std::mt19937 rng(seed);
    Tree t;
    for (int i = 0; i < 24; ++i) t.files.push_back(ProgramBytes(3000 + rng() % 40000, rng));
    return t;
}

// Where file i lies in a Layout of `t`.
uint64_t PlaceOf(const Tree& t, size_t i) {
    uint64_t at = kMeta;
    for (size_t k = 0; k < i; ++k) at += (t.files[k].size() + kGrain - 1) / kGrain * kGrain;
    return at;
}

struct Case {
    const char* name;
    // The old image and the new one, from the seed.
    std::function<void(uint32_t, Bytes&, Bytes&)> make;
};

// A rebuilt image: the tree changed, then laid out again (every file after a change moves).
Case Rebuilt(const char* name, std::function<void(Tree&, std::mt19937&)> upgrade) {
    return {name, [upgrade](uint32_t seed, Bytes& old_img, Bytes& new_img) {
                Tree tree = MakeTree(seed);
                old_img = Layout(tree, 1);
                std::mt19937 rng(seed * 31);
                upgrade(tree, rng);
                new_img = Layout(tree, 2);
            }};
}

// An image changed in place: the old one with some files' bytes rewritten where they lie.
Case InPlace(const char* name, std::function<void(const Tree&, Bytes&, std::mt19937&)> change) {
    return {name, [change](uint32_t seed, Bytes& old_img, Bytes& new_img) {
                Tree tree = MakeTree(seed);
                old_img = Layout(tree, 1);
                new_img = old_img;
                std::mt19937 rng(seed * 37);
                change(tree, new_img, rng);
            }};
}

const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = {
        Rebuilt("file added early, the rest moves",
                [](Tree& t, std::mt19937& rng) {
                    t.files.insert(t.files.begin() + 2, ProgramBytes(30000, rng));
                }),
        Rebuilt("files removed, the rest moves back",
                [](Tree& t, std::mt19937&) {
                    t.files.erase(t.files.begin() + 3);
                    t.files.erase(t.files.begin() + 9);
                }),
        Rebuilt("file grown",
                [](Tree& t, std::mt19937& rng) {
                    Bytes more = ProgramBytes(9000, rng);
                    t.files[4].insert(t.files[4].end(), more.begin(), more.end());
                }),
        Rebuilt("programs rebuilt, one moved to the front",
                [](Tree& t, std::mt19937& rng) {
                    for (size_t i : {1u, 8u, 15u}) Rebuild(t.files[i], rng);
                    std::rotate(t.files.begin(), t.files.begin() + 15, t.files.begin() + 16);
                }),
        InPlace("programs rebuilt where they lie",
                [](const Tree& t, Bytes& img, std::mt19937& rng) {
                    for (size_t i : {2u, 11u, 19u}) {
                        Bytes f = t.files[i];
                        Rebuild(f, rng);
                        std::copy(f.begin(), f.end(), img.begin() + long(PlaceOf(t, i)));
                    }
                }),
        // Two files' places swapped: each block reads where the other goes, a cycle.
        InPlace("two files swap places",
                [](const Tree& t, Bytes& img, std::mt19937&) {
                    const uint64_t a = PlaceOf(t, 1), b = PlaceOf(t, 17);
                    const size_t n = std::min(t.files[1].size(), t.files[17].size());
                    std::copy(t.files[17].begin(), t.files[17].begin() + long(n),
                              img.begin() + long(a));
                    std::copy(t.files[1].begin(), t.files[1].begin() + long(n),
                              img.begin() + long(b));
                }),
        InPlace("a file added in the free space, the image grown",
                [](const Tree& t, Bytes& img, std::mt19937& rng) {
                    const uint64_t end = PlaceOf(t, t.files.size());
                    if (end < img.size()) {
                        const Bytes f = ProgramBytes(img.size() - end, rng);
                        std::copy(f.begin(), f.end(), img.begin() + long(end));
                    }
                    const Bytes more = ProgramBytes(kB / 2, rng);
                    img.insert(img.end(), more.begin(), more.end());
                }),
    };
    return cases;
}

// A region in memory, for the check before writing.
struct MemoryRegion : pkgsig::RegionReader {
    explicit MemoryRegion(const Bytes& b) : bytes(b) {}
    int64_t Read(int64_t at, uint8_t* out, size_t n) override {
        if (at < 0 || uint64_t(at) >= bytes.size()) return 0;
        const size_t k = std::min(n, bytes.size() - size_t(at));
        std::memcpy(out, bytes.data() + at, k);
        return int64_t(k);
    }
    int64_t Size() override { return int64_t(bytes.size()); }
    const Bytes& bytes;
};

bool HasDigest(const pkgsig::SignatureInfo& info, const pkgsig::ManifestEntry* e, int64_t b,
               const Bytes& region) {
    const int64_t at = b * int64_t(kB), n = pkgsig::BlockLengthAt(info, e->size.i32(), b);
    return at + n <= int64_t(region.size()) &&
           pkgsig::BlockAsSigned(info, e, b, region.data() + at, size_t(n));
}

// The reference writer: the section's blocks over `region` in write order, from block `from` of
// the order; `touched` marks the sectors overwritten so far (a source may read none). With
// `cutAt` >= 0 it stops in that block of the order: half its differing sectors written, the
// next one garbled. "" when it went as the layout says, else what went wrong.
std::string Write(const pkgsig::SignatureInfo& info, const pkgsig::ManifestEntry* e,
                  const Bytes& pkg, Bytes& region, std::vector<bool>& touched, int64_t cutAt = -1) {
    const int64_t size = e->size.i32();
    const int64_t n = pkgsig::BlockCount(size, kB);
    region.resize(std::max(region.size(), size_t(size)));
    touched.resize(std::max(touched.size(), region.size() / 512 + 1), false);
    std::vector<pkgsig::SourceRange> ranges;
    for (int64_t k = 0; k < n; ++k) {
        const int64_t b = pkgsig::WriteOrderAt(info, e, k);
        const std::string where = "block " + std::to_string(b);
        if (b < 0) return "no block written " + std::to_string(k) + "-th";
        const int64_t place = b * int64_t(kB), length = pkgsig::BlockLengthAt(info, size, b);
        if (HasDigest(info, e, b, region)) continue;  // held, or written before a cut
        uint32_t stored = 0;
        int64_t at = 0;
        if (!pkgsig::StoredBlock(info, e, b, &stored, &at) ||
            !pkgsig::BlockSources(info, e, b, &ranges))
            return where + ": unreadable";
        if (stored == 0) return where + ": left out but not held";
        Bytes prefix;
        for (const pkgsig::SourceRange& r : ranges) {
            if (r.offset + r.length > region.size()) return where + ": a source past the region";
            for (uint64_t s = r.offset / 512; s <= (r.offset + r.length - 1) / 512; ++s)
                if (touched[size_t(s)])
                    return where + ": reads sector " + std::to_string(s) + ", already written";
            prefix.insert(prefix.end(), region.begin() + long(r.offset),
                          region.begin() + long(r.offset + r.length));
        }
        Bytes block(static_cast<size_t>(length));
        const uint8_t* bytes = pkg.data() + at;
        if (stored == uint32_t(length)) {
            if (!ranges.empty()) return where + ": raw with sources";
            std::memcpy(block.data(), bytes, block.size());
        } else {
            ZSTD_DCtx* d = ZSTD_createDCtx();
            if (!prefix.empty()) ZSTD_DCtx_refPrefix(d, prefix.data(), prefix.size());
            const size_t got = ZSTD_decompressDCtx(d, block.data(), block.size(), bytes, stored);
            ZSTD_freeDCtx(d);
            if (ZSTD_isError(got) || got != block.size()) return where + ": does not expand";
        }
        if (!pkgsig::BlockAsSigned(info, e, b, block.data(), block.size()))
            return where + ": expands to other bytes than its digest";
        const uint8_t* map = pkgsig::WrittenMap(info, e, b);
        std::vector<int64_t> differing;
        for (int64_t j = 0; j * 512 < length; ++j) {
            const int64_t from = j * 512, to = std::min(length, from + 512);
            if (std::memcmp(region.data() + place + from, block.data() + from, size_t(to - from)))
                differing.push_back(j);
        }
        for (int64_t j : differing)
            if (!pkgsig::SectorWritten(map, j))
                return where + ": sector " + std::to_string(j) + " differs but is kept";
        const size_t upTo = k == cutAt ? differing.size() / 2 : differing.size();
        for (size_t d = 0; d < differing.size() && d <= upTo; ++d) {
            const int64_t from = differing[d] * 512, to = std::min(length, from + 512);
            touched[size_t((place + from) / 512)] = true;
            if (d == upTo) {  // the sector in flight at the cut: garbled
                if (k == cutAt)
                    for (int64_t x = from; x < to; ++x) region[size_t(place + x)] ^= 0xa5;
                break;
            }
            std::memcpy(region.data() + place + from, block.data() + from, size_t(to - from));
        }
        if (k == cutAt) return "";
    }
    return "";
}

class SourcedDelta : public UpdpkgFolder {
protected:
    // The delta from a package of `old_img` to one of `new_img` (as fs, a kernel beside them
    // unchanged), read back.
    void MakeDelta(const Bytes& old_img, const Bytes& new_img, const std::string& level,
                   pkgsig::SignatureInfo* info, Bytes* pkg, RunResult* out = nullptr) {
        const Bytes kernel(100000, 'k');
        WriteHostFile(
            P("old.pkg"),
            pkgbuild::ToString(pkgbuild::BuildPackage({{"kn", 1, kernel}, {"fs", 1, old_img}})));
        WriteHostFile(
            P("new.pkg"),
            pkgbuild::ToString(pkgbuild::BuildPackage({{"kn", 1, kernel}, {"fs", 2, new_img}})));
        std::vector<std::string> args = {"delta", "--from",   P("old.pkg"), P("new.pkg"),
                                         "-o",    P("d.pkg"), "--key",      kTestSecret};
        if (!level.empty()) args.push_back("--compress=" + level);
        const RunResult r = Updpkg(args);
        ASSERT_EQ(r.status, 0) << r.err;
        if (out != nullptr) *out = r;
        const std::string bytes = ReadHostFile(P("d.pkg"));
        pkg->assign(bytes.begin(), bytes.end());
        FILE* f = std::fopen(P("d.pkg").c_str(), "rb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(pkgsig::ReadSignatureBlock(f, info), res::kOk) << info->reason;
        std::fclose(f);
        ASSERT_TRUE(pkgsig::HasSources(*info));
    }
};

const pkgsig::ManifestEntry* Section(const pkgsig::SignatureInfo& info, const char* tag) {
    for (int32_t i = 0; i < info.sectionCount; ++i)
        if (std::strncmp(info.sections[i].tag, tag, 4) == 0) return &info.sections[i];
    return nullptr;
}

TEST_F(SourcedDelta, EveryPairWrittenInPlaceGivesTheNewImage) {
    for (const Case& c : Cases()) {
        for (uint32_t seed : {1u, 2u}) {
            SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
            Bytes old_img, new_img;
            c.make(seed, old_img, new_img);
            pkgsig::SignatureInfo info;
            Bytes pkg;
            // The level that ships for one seed, a quick one for the other.
            MakeDelta(old_img, new_img, seed == 1 ? "" : "3", &info, &pkg);
            if (HasFatalFailure()) return;
            const pkgsig::ManifestEntry* fs = Section(info, "fs");
            ASSERT_NE(fs, nullptr);

            // The check before writing finds the base, and a device holding the new image.
            int64_t bad = -2;
            Bytes region = old_img;
            {
                MemoryRegion r(region);
                EXPECT_EQ(pkgsig::CheckSources(info, fs, r, &bad), res::kOk) << bad;
            }
            std::vector<bool> touched;
            EXPECT_EQ(Write(info, fs, pkg, region, touched), "");
            EXPECT_TRUE(region == new_img);
            {
                MemoryRegion r(region);
                EXPECT_EQ(pkgsig::CheckSources(info, fs, r, &bad), res::kOk) << bad;
            }
            // Never larger than the new image compressed alone (what a block gives up to the
            // order is stored alone, no worse).
            Bytes alone(ZSTD_compressBound(new_img.size()));
            const size_t n =
                ZSTD_compress(alone.data(), alone.size(), new_img.data(), new_img.size(), 3);
            ASSERT_FALSE(ZSTD_isError(n));
            EXPECT_LT(pkg.size(), n + 8192);
        }
    }
}

// A cut in every block of the write order: the check still passes over what the cut left, and
// the next run finishes the image, reading no sector either run overwrote.
TEST_F(SourcedDelta, CutAtAnyBlockIsFinishedByTheNextRun) {
    for (const char* which : {"programs rebuilt where they lie", "two files swap places",
                              "file added early, the rest moves"}) {
        SCOPED_TRACE(which);
        const Case* c = nullptr;
        for (const Case& k : Cases())
            if (std::string(k.name) == which) c = &k;
        ASSERT_NE(c, nullptr);
        Bytes old_img, new_img;
        c->make(3, old_img, new_img);
        pkgsig::SignatureInfo info;
        Bytes pkg;
        MakeDelta(old_img, new_img, "3", &info, &pkg);
        if (HasFatalFailure()) return;
        const pkgsig::ManifestEntry* fs = Section(info, "fs");
        ASSERT_NE(fs, nullptr);
        const int64_t n = pkgsig::BlockCount(fs->size.i32(), kB);
        for (int64_t cut = 0; cut < n; ++cut) {
            SCOPED_TRACE("cut in block " + std::to_string(cut) + " of the order");
            Bytes region = old_img;
            std::vector<bool> touched;
            ASSERT_EQ(Write(info, fs, pkg, region, touched, cut), "");
            int64_t bad = -2;
            MemoryRegion r(region);
            EXPECT_EQ(pkgsig::CheckSources(info, fs, r, &bad), res::kOk) << bad;
            EXPECT_EQ(Write(info, fs, pkg, region, touched), "");
            EXPECT_TRUE(region == new_img);
        }
    }
}

// Where OLD's images cannot be had (OLD a delta), or the blocks are not 262144 bytes, the delta
// leaves out what OLD holds at the same index (flags 5 or 7) and says why in one line.
TEST_F(SourcedDelta, SameIndexDeltaWhereOldBytesCannotBeHad) {
    Bytes old_img, new_img;
    Cases()[4].make(1, old_img, new_img);  // programs rebuilt in place: most blocks held
    pkgsig::SignatureInfo info;
    Bytes pkg;
    MakeDelta(old_img, new_img, "3", &info, &pkg);
    if (HasFatalFailure()) return;
    ASSERT_EQ(std::rename(P("d.pkg").c_str(), P("old-delta.pkg").c_str()), 0);
    struct Row {
        const char* what;
        std::vector<std::string> args;
        std::string note;
    };
    const std::vector<Row> rows = {
        {"OLD a delta",
         {"--from", P("old-delta.pkg")},
         "updpkg: note: DIR/old-delta.pkg is a delta package (block 0 of kn is not in it): "
         "DIR/x.pkg leaves out only the blocks DIR/old-delta.pkg holds at the same place\n"},
        {"blocks of 64 KiB",
         {"--from", P("old.pkg"), "--block-size", "65536"},
         "updpkg: note: blocks made from the device's bytes need --block-size 262144: DIR/x.pkg "
         "leaves out only the blocks DIR/old.pkg holds at the same place\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::string> args = {"delta",    P("new.pkg"), "-o",
                                         P("x.pkg"), "--key",      kTestSecret};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const RunResult r = Updpkg(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Portable(r.err), row.note);
        EXPECT_EQ(r.out.find("made from the device's bytes"), std::string::npos) << r.out;
        const std::string bytes = ReadHostFile(P("x.pkg"));
        ASSERT_GT(bytes.size(), 124u);
        EXPECT_EQ(uint8_t(bytes[40 + 80]),
                  pkgsig::kFlagStoredAsBlocks | pkgsig::kFlagDelta | pkgsig::kFlagStoredDigests);
    }
}

// A planner that hands the store a plan as given.
struct GivenPlanner : pkgsig::SourcePlanner {
    pkgsig::SectionSources plan;
    bool PlanSection(ModuleKind, FILE*, int64_t, int64_t, pkgsig::SectionSources* out,
                     std::string*) override {
        *out = plan;
        return true;
    }
};

// The store checks a plan before it signs it: one that breaks the order rule, reads past the
// base or is no order of the section's blocks makes no package.
TEST(SourcedStore, APlanThatBreaksTheRulesIsRefused) {
    Bytes base(2 * kB);
    std::mt19937 rng(5);
    base = ProgramBytes(2 * kB, rng);
    Bytes image = base;
    image[100] ^= 1;       // block 0 writes sector 0
    image[kB + 700] ^= 1;  // block 1 writes its sector 1
    const Bytes plain = pkgbuild::BuildPackage({{"fs", 2, image}});
    pkgsig::SecretKey key;
    ASSERT_TRUE(pkgsig::ParseSecretKeyFile(ReadHostFile(kTestSecret), &key));
    pkgsig::SecretKeySigner signer(key);
    struct Row {
        const char* what;
        std::vector<uint32_t> order;
        std::vector<std::vector<pkgsig::SourceRange>> ranges;
        std::string error;  // empty: a package
    };
    const std::vector<Row> rows = {
        {"sources in sectors no one writes", {0, 1}, {{{512, 4096}}, {{1024, 512}}}, ""},
        {"a block reading its own written sector",
         {0, 1},
         {{{0, 1024}}, {}},
         "the plan of the blocks made from the device's bytes breaks the order rule (block 0)"},
        {"a block reading an earlier block's written sector",
         {0, 1},
         {{}, {{0, 512}}},
         "the plan of the blocks made from the device's bytes breaks the order rule (block 1)"},
        {"the same read before that block is written", {1, 0}, {{}, {{0, 512}}}, ""},
        {"a source past the base",
         {0, 1},
         {{{2 * kB - 10, 20}}, {}},
         "a source range of block 0 does not lie in the base's bytes"},
        {"an order that names a block twice",
         {0, 0},
         {{}, {}},
         "the plan of the blocks made from the device's bytes is not one of the section's "
         "blocks"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        GivenPlanner planner;
        planner.plan.order = row.order;
        planner.plan.ranges = row.ranges;
        pkgsig::StoreOptions options;
        options.delta = true;
        options.planner = &planner;
        const int k = static_cast<int>(ModuleKind::kFileSystem);
        options.hasBase[k] = true;
        options.baseSize[k] = base.size();
        options.readBase = [&base](ModuleKind, uint64_t at, uint8_t* out, size_t n) {
            if (at > base.size() || n > base.size() - at) return false;
            std::memcpy(out, base.data() + at, n);
            return true;
        };
        std::string error;
        const Bytes pkg = pkgsig::StorePackageBytes(plain, signer, options, &error);
        EXPECT_EQ(error, row.error);
        EXPECT_EQ(pkg.empty(), !row.error.empty());
        if (pkg.empty() || HasFailure()) continue;
        // A frame the planner got wrong (another block's) is made again: the package writes
        // the image.
        planner.plan.frames = {Bytes(), Bytes()};
        {
            ZSTD_CCtx* c = ZSTD_createCCtx();
            ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 1);
            Bytes wrong(ZSTD_compressBound(kB));
            wrong.resize(ZSTD_compress2(c, wrong.data(), wrong.size(), base.data() + kB, kB));
            ZSTD_freeCCtx(c);
            planner.plan.frames[0] = wrong;
        }
        const Bytes fixed = pkgsig::StorePackageBytes(plain, signer, options, &error);
        ASSERT_FALSE(fixed.empty()) << error;
        FILE* f = fmemopen(const_cast<uint8_t*>(fixed.data()), fixed.size(), "rb");
        pkgsig::SignatureInfo info;
        ASSERT_EQ(pkgsig::ReadSignatureBlock(f, &info), res::kOk) << info.reason;
        std::fclose(f);
        Bytes region = base;
        std::vector<bool> touched;
        EXPECT_EQ(Write(info, &info.sections[0], fixed, region, touched), "");
        EXPECT_TRUE(region == image);
    }
}

// The worked example of docs/package-format.md: a main file system of two blocks, the first
// with its sector 3 changed, the second unchanged; the package updpkg makes is the one the page's
// rules make from the same choice of sources, byte for byte.
TEST_F(SourcedDelta, WorkedExampleOfTheFormatPageByteForByte) {
    auto text = [](uint32_t seed) {
        std::mt19937 rng(seed);
        return ProgramBytes(kB, rng);
    };
    Bytes old_img = text(1);
    const Bytes b = text(2);
    old_img.insert(old_img.end(), b.begin(), b.end());
    Bytes new_img = old_img;
    std::fill(new_img.begin() + 1536, new_img.begin() + 2048, 0);
    WriteHostFile(P("old.pkg"), pkgbuild::ToString(pkgbuild::BuildPackage({{"fs", 1, old_img}})));
    const Bytes plain = pkgbuild::BuildPackage({{"fs", 2, new_img}});
    WriteHostFile(P("new.pkg"), pkgbuild::ToString(plain));
    const RunResult r = Updpkg(
        {"delta", "--from", P("old.pkg"), P("new.pkg"), "-o", P("d.pkg"), "--key", kTestSecret});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("1 block compressed, 0 raw, 1 left out, 1 made from the device's bytes"),
              std::string::npos)
        << r.out;
    const std::string made = ReadHostFile(P("d.pkg"));
    pkgsig::SignatureInfo info;
    FILE* f = std::fopen(P("d.pkg").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(pkgsig::ReadSignatureBlock(f, &info), res::kOk) << info.reason;
    std::fclose(f);
    // The matcher's choice: block 0's sources, old bytes around it less its own sector 3.
    std::vector<pkgsig::SourceRange> ranges;
    ASSERT_TRUE(pkgsig::BlockSources(info, &info.sections[0], 0, &ranges));
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[0].offset, 0u);
    EXPECT_EQ(ranges[0].length, 1536u);
    EXPECT_EQ(ranges[1].offset, 2048u);

    // The same package from the page's rules.
    pkgsig::SourcedFields fields;
    fields.order = {0, 1};
    fields.counts = {2, 0};
    const Bytes prefix = [&] {
        Bytes p;
        for (const auto& g : ranges)
            p.insert(p.end(), old_img.begin() + long(g.offset),
                     old_img.begin() + long(g.offset + g.length));
        return p;
    }();
    auto digest = [](const uint8_t* p, size_t n) {
        Bytes d(32);
        pkgsig::DigestOf(p, n, d.data());
        return d;
    };
    const Bytes zeros(32, 0);
    Bytes sd = digest(prefix.data(), prefix.size());
    fields.sourceDigests = sd;
    fields.sourceDigests.insert(fields.sourceDigests.end(), zeros.begin(), zeros.end());
    fields.writtenMaps.assign(128, 0);
    fields.writtenMaps[0] = 0x08;  // sector 3 of block 0
    Bytes keptBytes(new_img.begin(), new_img.begin() + 1536);
    keptBytes.insert(keptBytes.end(), new_img.begin() + 2048, new_img.begin() + long(kB));
    fields.keptDigests = digest(keptBytes.data(), keptBytes.size());
    fields.keptDigests.insert(fields.keptDigests.end(), zeros.begin(), zeros.end());
    fields.ranges = ranges;
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 19);
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 1);
    ZSTD_CCtx_refPrefix(c, prefix.data(), prefix.size());
    Bytes frame(ZSTD_compressBound(kB));
    frame.resize(ZSTD_compress2(c, frame.data(), frame.size(), new_img.data(), kB));
    ZSTD_freeCCtx(c);
    const int64_t length = pkgsig::BlockLength(1, 2, 0, pkgsig::kFormatVersion, true, true, 2);
    pkgsig::ManifestEntry e;
    std::memset(&e, 0, sizeof e);
    std::memcpy(e.tag, "fs", 2);
    e.version.set(2);
    e.size.set(uint32_t(new_img.size()));
    e.dataOffset.set(uint32_t(40 + length + 12));
    Bytes digests = digest(new_img.data(), kB);
    const Bytes d1 = digest(new_img.data() + kB, kB);
    digests.insert(digests.end(), d1.begin(), d1.end());
    const Bytes entryDigest = digest(digests.data(), digests.size());
    std::memcpy(e.digest, entryDigest.data(), 32);
    Bytes storedDigests = digest(frame.data(), frame.size());
    storedDigests.insert(storedDigests.end(), zeros.begin(), zeros.end());
    pkgsig::SecretKey key;
    ASSERT_TRUE(pkgsig::ParseSecretKeyFile(ReadHostFile(kTestSecret), &key));
    const Bytes block = pkgsig::EncodeSignatureBlock(
        plain.data(), 40 + length + 12 + int64_t(frame.size()), kB, {e}, digests, {}, key, 0, 15,
        {uint32_t(frame.size()), 0}, storedDigests, &fields);
    ASSERT_EQ(int64_t(block.size()), length);
    Bytes expected(plain.begin(), plain.begin() + 36);
    for (int i = 0; i < 4; ++i) expected.push_back(uint8_t(length >> (8 * i)));
    expected.insert(expected.end(), block.begin(), block.end());
    pkgbuild::AppendSectionHead(expected, std::string(pkgfmt::kStoredGuardTag, 4),
                                pkgfmt::kStoredGuardVersion, pkgfmt::kStoredGuardSize);
    expected.insert(expected.end(), frame.begin(), frame.end());
    EXPECT_TRUE(pkgbuild::ToString(expected) == made);
    // The figures the page gives.
    EXPECT_EQ(length, 628);
    EXPECT_EQ(ranges[1].length, 268288u) << ranges[1].length;
    EXPECT_EQ(frame.size(), 45u) << frame.size();
    EXPECT_EQ(made.size(), 725u);
    EXPECT_EQ(info.sections[0].dataOffset.i32(), 680);
}

}  // namespace
