// The package reader, fed with packages from the encoder and from hand-written bytes.
#include "package/update_package.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "package/package_builder.h"

namespace {

using Bytes = std::vector<uint8_t>;
using pkgbuild::SectionSpec;

// A reader that has run Init over `bytes`, and what Init printed.
struct Read {
    UpdatePackageInfoGetter reader;
    std::string out;
    long endPosition = -1;
};

// Runs Init over a temporary file holding the bytes and keeps what it printed. It returns void
// because the ASSERT macros need that; a failed one leaves only this helper, and the calling test
// goes on.
void ReadBytes(const Bytes& bytes, Read* r) {
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    // An empty vector may hand out a null pointer, so nothing is written for it and Init sees a
    // file of length zero.
    if (!bytes.empty()) {
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    }
    // After the write the position stands at the end, and a stream must be repositioned before it
    // switches from writing to reading.
    std::rewind(f);
    testing::internal::CaptureStdout();
    const int result = r->reader.Init(f);
    // Text still held in the stdio buffer has to reach the captured output before the capture
    // ends.
    std::fflush(stdout);
    r->out = testing::internal::GetCapturedStdout();
    r->endPosition = std::ftell(f);
    // The stream is closed before a test looks at the reader, so its records, damage text and OEM
    // data must not depend on the file being open.
    std::fclose(f);
    // Init returns 1 for damaged packages too; the tests learn of damage from IsIntact and
    // GetDamage.
    EXPECT_EQ(result, 1);
}

// Independent of the encoder: little-endian by hand.
void PutLe(Bytes& b, uint32_t v) {
    // The lowest byte goes first: 100 becomes 64 00 00 00 in hex, and -2, cast by the caller,
    // becomes FE FF FF FF.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// The array type admits only literals of four characters plus the terminator, so a tag of another
// length does not compile. The terminator is not written.
void PutTag(Bytes& b, const char (&tag)[5]) {
    b.insert(b.end(), tag, tag + 4);
}

// What the reader should hold for one kind; offset is where the section's data starts, past its
// 12-byte head.
struct Expect {
    ModuleKind kind;
    int32_t version, size, offset;
};

// Goes through every kind, not just the listed ones: a kind missing from the list must read as
// version, size and offset 0, so a record filled by mistake fails as well.
void ExpectRecords(const UpdatePackageInfoGetter& r, const std::vector<Expect>& present) {
    for (int k = 0; k < kModuleKindCount; ++k) {
        const auto kind = static_cast<ModuleKind>(k);
        Expect want{kind, 0, 0, 0};
        for (const Expect& e : present) {
            if (e.kind == kind) want = e;
        }
        const auto& p = r.GetPackage(kind);
        EXPECT_EQ(p.version, want.version) << kModuleKinds[k].tag;
        EXPECT_EQ(p.size, want.size) << kModuleKinds[k].tag;
        EXPECT_EQ(p.offset, want.offset) << kModuleKinds[k].tag;
    }
}

TEST(UpdatePackageReader, WorkedExampleFromHandWrittenBytes) {
    // L = 0, a 100-byte boot section, then a kernel section whose tag is k, n, 0, 0 and an
    // fs section: data at 52, 164 and 176.
    Bytes b(36, 0xEE);  // header body, not interpreted
    // This length ends the 40-byte header. The first data then starts at 40 + 12 = 52, the next at
    // 52 + 100 + 12 = 164, and the last at 164 + 0 + 12 = 176.
    PutLe(b, 0);
    PutTag(b, "boot");
    PutLe(b, 3);
    PutLe(b, 100);
    b.insert(b.end(), 100, 0xB0);
    b.insert(b.end(), {'k', 'n', 0, 0});
    // A negative version is legal and must come back with its sign, whereas a negative size counts
    // as damage.
    PutLe(b, static_cast<uint32_t>(-2));
    PutLe(b, 0);
    PutTag(b, "fs\0\0");
    PutLe(b, 7);
    PutLe(b, 8);
    b.insert(b.end(), 8, 0xF5);

    // The encoder makes the same bytes.
    EXPECT_EQ(pkgbuild::BuildPackage(
                  {{"boot", 3, Bytes(100, 0xB0)}, {"kn", -2, {}}, {"fs", 7, Bytes(8, 0xF5)}}, {},
                  Bytes(36, 0xEE)),
              b);

    Read r;
    ReadBytes(b, &r);
    EXPECT_EQ(r.out,
              "[ reading boot ]\nversion = 3\nsize = 100\noffset = 52\n\n\n"
              "[ reading kn ]\nversion = -2\nsize = 0\noffset = 164\n\n\n"
              "[ reading fs ]\nversion = 7\nsize = 8\noffset = 176\n\n\n"
              "...read end...\n");
    EXPECT_TRUE(r.reader.IsIntact());
    EXPECT_EQ(r.reader.GetBootOffset(), 52);
    EXPECT_EQ(r.reader.GetBootSize(), 100);
    EXPECT_EQ(r.reader.GetBootVersion(), 3);
    EXPECT_EQ(r.reader.GetKernelVersion(), -2);
    EXPECT_EQ(r.reader.GetKernelSize(), 0);
    EXPECT_EQ(r.reader.GetKernelOffset(), 164);
    EXPECT_EQ(r.reader.GetFileSystemOffset(), 176);
    EXPECT_EQ(r.reader.GetFileSystemSize(), 8);
    EXPECT_EQ(r.reader.GetFileSystemVersion(), 7);
    // Compared as four raw bytes, because a string comparison would stop at the first zero and
    // miss what follows it.
    EXPECT_EQ(0, std::memcmp(r.reader.GetPackage(ModuleKind::kKernel).tag, "kn\0\0", 4));
    EXPECT_EQ(r.reader.GetOEMInfoData(), nullptr);
}

// Every section gets its own version (100 + k) and size (k + 1), and so its own offset: 52, 65, 79
// and on. A getter that reads another kind's record or the wrong field therefore shows up.
TEST(UpdatePackageReader, EveryGetterReadsItsOwnKind) {
    std::vector<SectionSpec> sections;
    for (int k = 0; k < kModuleKindCount; ++k) {
        sections.push_back({kModuleKinds[k].tag, 100 + k, Bytes(static_cast<size_t>(k + 1), 1)});
    }
    const auto offsets = pkgbuild::DataOffsets(sections, 0);
    Read r;
    ReadBytes(pkgbuild::BuildPackage(sections), &r);
    const UpdatePackageInfoGetter& g = r.reader;
    // Row k is compared with section k, so the rows must stand in the order of kModuleKinds. A
    // kind added without a row here leaves zeros, which fail against 100 + k.
    const std::array<std::array<int32_t, 3>, kModuleKindCount> got = {{
        {g.GetBootVersion(), g.GetBootSize(), g.GetBootOffset()},
        {g.GetHardInfoVersion(), g.GetHardInfoSize(), g.GetHardInfoOffset()},
        {g.GetOEMInfoVersion(), g.GetOEMInfoSize(), g.GetOEMInfoOffset()},
        {g.GetRecKernelVersion(), g.GetRecKernelSize(), g.GetRecKernelOffset()},
        {g.GetRecFileSystemVersion(), g.GetRecFileSystemSize(), g.GetRecFileSystemOffset()},
        {g.GetKernelVersion(), g.GetKernelSize(), g.GetKernelOffset()},
        {g.GetLogoVersion(), g.GetLogoSize(), g.GetLogoOffset()},
        {g.GetFileSystemVersion(), g.GetFileSystemSize(), g.GetFileSystemOffset()},
    }};
    for (int k = 0; k < kModuleKindCount; ++k) {
        EXPECT_EQ(got[k][0], 100 + k) << kModuleKinds[k].tag;
        EXPECT_EQ(got[k][1], k + 1) << kModuleKinds[k].tag;
        EXPECT_EQ(got[k][2], offsets[k]) << kModuleKinds[k].tag;
    }
    EXPECT_TRUE(g.IsIntact());
}

struct TableCase {
    const char* name;
    Bytes package;
    std::vector<Expect> records;
};

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A head with no data after it, so a case can claim a size that the bytes following it do not bear
// out.
Bytes Head(const char* tag, int32_t version, int32_t size) {
    Bytes b;
    pkgbuild::AppendSectionHead(b, tag, version, size);
    return b;
}

TEST(UpdatePackageReader, SectionTables) {
    using MK = ModuleKind;
    // 40 + 12 + 100 = 152 bytes long. Whatever a case appends starts at 152, and a section head
    // placed there has its data at 164.
    const Bytes boot100 = pkgbuild::BuildPackage({{"boot", 1, Bytes(100, 0)}});
    // The offsets add up by hand: five extension bytes move the logo to 40 + 5 + 12 = 57; after
    // three bytes of oemX the next data is at 52 + 3 + 12 = 67; one filler tag after the boot
    // section gives 152 + 4 + 12 = 168. The padding is 360 zero bytes, read as 90 filler tags. One
    // to three bytes left over at the end are too few for a tag and are not damage.
    const std::vector<TableCase> cases = {
        {"extension block skipped",
         pkgbuild::BuildPackage({{"logo", 4, Bytes(9)}}, Bytes(5, 'x')),
         {{MK::kLogo, 4, 9, 57}}},
        {"tag prefixes",
         pkgbuild::BuildPackage({{"oemX", 1, Bytes(3)}, {"knAB", 2, Bytes(4)}, {"fsZZ", 3, {}}}),
         {{MK::kOEMInfo, 1, 3, 52}, {MK::kKernel, 2, 4, 67}, {MK::kFileSystem, 3, 0, 83}}},
        {"size 0 section",
         pkgbuild::BuildPackage({{"rckn", 9, {}}, {"rcfs", 8, Bytes(2)}}),
         {{MK::kRecKernel, 9, 0, 52}, {MK::kRecFileSystem, 8, 2, 64}}},
        {"later logo wins",
         pkgbuild::BuildPackage({{"logo", 1, Bytes(10)}, {"hard", 5, {}}, {"logo", 2, Bytes(3)}}),
         {{MK::kHardInfo, 5, 0, 74}, {MK::kLogo, 2, 3, 86}}},
        // Unrecognised tags are four bytes of filler each, counted in the offsets.
        {"unknown tag is counted filler",
         Concat({boot100, {'Z', 'Z', 'Z', 'Z'}, Head("fs", 6, 1), {0x55}}),
         {{MK::kBoot, 1, 100, 52}, {MK::kFileSystem, 6, 1, 168}}},
        {"zero padding to a sector",
         Concat({boot100, Bytes(512 - boot100.size(), 0)}),
         {{MK::kBoot, 1, 100, 52}}},
        {"partial tag at the end", Concat({boot100, {'l', 'o', 'g'}}), {{MK::kBoot, 1, 100, 52}}},
        {"unknown tag near the end",
         Concat({boot100, {'x', 'y', 'z', 'w', 'k'}}),
         {{MK::kBoot, 1, 100, 52}}},
        {"header only", pkgbuild::BuildPackage({}), {}},
        {"empty file", {}, {}},
    };
    for (const TableCase& c : cases) {
        SCOPED_TRACE(c.name);
        Read r;
        ReadBytes(c.package, &r);
        EXPECT_TRUE(r.reader.IsIntact()) << r.reader.GetDamage();
        EXPECT_STREQ(r.reader.GetDamage(), "");
        ExpectRecords(r.reader, c.records);
        EXPECT_EQ(r.out.find("damaged"), std::string::npos) << r.out;
        const std::string end = "...read end...\n";
        // Without this stop, output shorter than the end line would wrap the unsigned subtraction
        // below and make substr throw.
        ASSERT_GE(r.out.size(), end.size());
        EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end);
    }
}

// A file of no bytes counts as intact with no sections, while one of 20 bytes is damaged for its
// short header.
TEST(UpdatePackageReader, EmptyFilePrintsOnlyTheEndLine) {
    Read r;
    ReadBytes({}, &r);
    EXPECT_EQ(r.out, "...read end...\n");
    EXPECT_EQ(r.reader.GetOEMInfoData(), nullptr);
    EXPECT_EQ(r.reader.GetOEMInfoSize(), 0);
    EXPECT_EQ(r.reader.GetFileSystemOffset(), 0);
}

// The second section differs in version, length and content, so any part left over from the first
// would be seen.
TEST(UpdatePackageReader, SecondOemSectionReplacesTheData) {
    Read r;
    ReadBytes(pkgbuild::BuildPackage({{"oem", 1, Bytes{'A', 'A', 'A', 'A', 'A'}},
                                      {"boot", 2, Bytes(7)},
                                      {"oem", 3, Bytes{'o', 'n', 'e', '\0', 'B', 'B'}}}),
              &r);
    EXPECT_TRUE(r.reader.IsIntact());
    EXPECT_EQ(r.reader.GetOEMInfoVersion(), 3);
    ASSERT_EQ(r.reader.GetOEMInfoSize(), 6);
    // The first OEM data, the boot head and its data, and the second OEM head lie between: 52 + 5
    // + 12 + 7 + 12 = 88.
    EXPECT_EQ(r.reader.GetOEMInfoOffset(), 52 + 5 + 12 + 7 + 12);
    ASSERT_NE(r.reader.GetOEMInfoData(), nullptr);
    // The data holds a zero byte, so both strings are built with an explicit length; otherwise
    // they would end after "one".
    EXPECT_EQ(std::string(r.reader.GetOEMInfoData(), 6), std::string("one\0BB", 6));
    // The trace of an OEM section is the same as of any other.
    EXPECT_NE(r.out.find("[ reading oem ]\nversion = 3\nsize = 6\noffset = 88\n\n\n"),
              std::string::npos);
}

struct DamageCase {
    const char* name;
    Bytes package;
    std::string line;
    std::vector<Expect> records;  // what was read before the damage
};

TEST(UpdatePackageReader, DamagedPackages) {
    using MK = ModuleKind;
    const Bytes boot100 = pkgbuild::BuildPackage({{"boot", 1, Bytes(100, 0)}});
    // The extension cases are put together from pieces, because BuildPackage takes the extension
    // as bytes and offers no way to state a length that disagrees with them. The boot section
    // after the -4 must not be recorded.
    Bytes negativeExtension;
    pkgbuild::AppendHeader(negativeExtension, -4);
    pkgbuild::AppendSection(negativeExtension, {"boot", 1, Bytes(8)});
    Bytes longExtension;
    pkgbuild::AppendHeader(longExtension, 5000);
    pkgbuild::AppendBytes(longExtension, Bytes(100));

    // The offset in a message is that of the data, 152 + 12 = 164, even when the head itself is
    // cut. The bytes left are counted from the data for a size that is too large, but from the tag
    // for a short head: four tag bytes and three more make 7. The huge size, 2147483632, added to
    // 52 would exceed the int32 limit of 2147483647. The tag byte 1 after "oem" is printed as a
    // question mark.
    const std::vector<DamageCase> cases = {
        {"data past the end",
         Concat({boot100, Head("logo", 2, 5000), Bytes(3000, 0xAA)}),
         "damaged package: section \"logo\" at offset 164 runs past the end of the file "
         "(size 5000, 3000 bytes left)",
         {{MK::kBoot, 1, 100, 52}}},
        {"head past the end",
         Concat({boot100, {'h', 'a', 'r', 'd', 1, 0, 0}}),
         "damaged package: section \"hard\" at offset 164 runs past the end of the file "
         "(head of 12 bytes, 7 bytes left)",
         {{MK::kBoot, 1, 100, 52}}},
        {"negative size",
         Concat({boot100, Head("kn", 2, -1), Bytes(64)}),
         "damaged package: section \"kn\" at offset 164 has a negative size (-1)",
         {{MK::kBoot, 1, 100, 52}}},
        // A size that would take the running offset past int32.
        {"huge size",
         Concat({pkgbuild::BuildPackage({}), Head("fs", 1, 0x7FFFFFF0), Bytes(16)}),
         "damaged package: section \"fs\" at offset 52 runs past the end of the file "
         "(size 2147483632, 16 bytes left)",
         {}},
        {"OEM data past the end",
         Concat({pkgbuild::BuildPackage({}), Head("oem\x01", 1, 1 << 30), Bytes(68)}),
         "damaged package: section \"oem?\" at offset 52 runs past the end of the file "
         "(size 1073741824, 68 bytes left)",
         {}},
        {"negative extension length",
         negativeExtension,
         "damaged package: the extension length is negative (-4)",
         {}},
        {"extension past the end",
         longExtension,
         "damaged package: the extension block runs past the end of the file "
         "(length 5000, 100 bytes left)",
         {}},
        {"header cut short",
         Bytes(20, 0),
         "damaged package: the header runs past the end of the file (40 bytes, 20 in the file)",
         {}},
    };
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.name);
        Read r;
        ReadBytes(c.package, &r);
        EXPECT_FALSE(r.reader.IsIntact());
        EXPECT_EQ(r.reader.GetDamage(), c.line);
        // One damage line, right before the end line; nothing is read after it.
        EXPECT_NE(r.out.find(c.line + "\n...read end...\n"), std::string::npos) << r.out;
        // First and last occurrence being the same means there is exactly one; the check above has
        // already shown that there is at least one.
        EXPECT_EQ(r.out.find("damaged"), r.out.rfind("damaged")) << r.out;
        ExpectRecords(r.reader, c.records);
        // No case holds a complete OEM section, so even the one with a cut OEM section must leave
        // the pointer null.
        EXPECT_EQ(r.reader.GetOEMInfoData(), nullptr);
    }
}

// 2147483648 is one more than the largest int32. The file is stretched directly rather than passed
// through ReadBytes, which would need a vector of that size. The expected output has no section
// trace, so the refusal comes before any section is reported.
TEST(UpdatePackageReader, FileOf2GiBIsDamaged) {
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(::ftruncate(fileno(f), 2147483648LL), 0);  // sparse: costs no space
    UpdatePackageInfoGetter reader;
    testing::internal::CaptureStdout();
    reader.Init(f);
    const std::string out = testing::internal::GetCapturedStdout();
    std::fclose(f);
    EXPECT_FALSE(reader.IsIntact());
    EXPECT_EQ(out,
              "damaged package: the file is 2147483648 bytes, a package must be smaller than "
              "2 GiB\n...read end...\n");
}

// The second head claims 99 bytes and only 10 follow. Version, size and data must all still be the
// first section's, with no mix of the two.
TEST(UpdatePackageReader, DamagedSecondOemKeepsTheFirst) {
    const Bytes first = pkgbuild::BuildPackage({{"oem", 1, Bytes{'f', 'i', 'r', 's', 't'}}});
    Read r;
    ReadBytes(Concat({first, Head("oem", 2, 99), Bytes(10)}), &r);
    EXPECT_FALSE(r.reader.IsIntact());
    EXPECT_EQ(r.reader.GetOEMInfoVersion(), 1);
    ASSERT_EQ(r.reader.GetOEMInfoSize(), 5);
    EXPECT_EQ(std::string(r.reader.GetOEMInfoData(), 5), "first");
}

TEST(UpdatePackageReader, QuietReaderReportsEveryStep) {
    struct Steps {
        std::vector<UpdatePackageInfoGetter::TableEntry> all;
    } steps;
    const Bytes package =
        Concat({pkgbuild::BuildPackage({{"logo", 1, Bytes(4)}, {"logo", 2, Bytes(2)}}), Bytes(8, 0),
                Head("zz", 0, 0)});
    Read r;
    // Quiet mode and the observer have to be set before ReadBytes, since Init does all the reading
    // and reporting. Quiet drops the end line as well.
    r.reader.SetQuiet(true);
    r.reader.SetObserver(
        [](void* context, const UpdatePackageInfoGetter::TableEntry& e) {
            // The lambda captures nothing; the Steps object reaches it through the context pointer
            // and must live until Init returns.
            static_cast<Steps*>(context)->all.push_back(e);
        },
        &steps);
    ReadBytes(package, &r);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.reader.IsIntact());
    // Two logo sections, then 8 + 12 bytes read as filler four at a time.
    ASSERT_EQ(steps.all.size(), 2u + 5u);
    // Both logo sections are reported as they are met, although a later section of the same kind
    // replaces the earlier record.
    EXPECT_EQ(steps.all[0].kind, static_cast<int>(ModuleKind::kLogo));
    EXPECT_EQ(steps.all[0].at, 40);
    EXPECT_EQ(steps.all[0].offset, 52);
    EXPECT_EQ(steps.all[1].version, 2);
    // The field at is where the tag starts and offset where the data starts: the first logo's data
    // ends at 52 + 4 = 56, so the second has its tag at 56 and its data at 68.
    EXPECT_EQ(steps.all[1].at, 56);
    EXPECT_EQ(steps.all[1].offset, 68);
    // Kind -1 marks a filler tag. The first one follows the second logo's two bytes, at 68 + 2 =
    // 70.
    EXPECT_EQ(steps.all[2].kind, -1);
    EXPECT_EQ(steps.all[2].at, 70);
    // The fifth filler tag starts at 70 + 4 * 4 = 86 and ends with the file at 90. The unknown
    // head is thus read as three fillers, not as a section.
    EXPECT_EQ(steps.all[6].at, 86);
}

}  // namespace
