// The package reader on arbitrary bytes: Init on a memory stream, then what its results
// promise. Every recorded section lies wholly in the file, with its 12-byte head right
// before its data; the walk of the table reaches every byte in order; a package the
// reader calls intact has nothing left over but a partial tag.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "package/update_package.h"

namespace {

int32_t Le32At(const uint8_t* p) {
    return static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                                uint32_t(p[3]) << 24);
}

std::vector<UpdatePackageInfoGetter::TableEntry>* g_walk;

void Record(void*, const UpdatePackageInfoGetter::TableEntry& entry) {
    g_walk->push_back(entry);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A stream of exactly these bytes; the copy keeps a buffer even for an empty input.
    std::vector<uint8_t> bytes(data, data + size);
    bytes.push_back(0);
    FILE* stream = fmemopen(bytes.data(), size, "rb");
    if (stream == nullptr) return 0;

    std::vector<UpdatePackageInfoGetter::TableEntry> walk;
    g_walk = &walk;
    UpdatePackageInfoGetter reader;
    reader.SetQuiet(true);
    reader.SetObserver(Record, nullptr);
    FUZZ_CHECK(reader.Init(stream) == 1, "Init returns 1");
    std::fclose(stream);

    FUZZ_CHECK(reader.IsIntact() == (reader.GetDamage()[0] == '\0'), "damage '%s'",
               reader.GetDamage());

    // Every recorded kind: the head before its data holds its tag, version and size.
    for (int k = 0; k < kModuleKindCount; ++k) {
        const UpdatePackageInfoGetter::Package& p = reader.GetPackage(static_cast<ModuleKind>(k));
        static const char kZero[4] = {};
        bool recorded = std::memcmp(p.tag, kZero, 4) != 0;
        if (!recorded) {
            FUZZ_CHECK(p.size == 0 && p.version == 0 && p.offset == 0, "kind %d without a tag", k);
            continue;
        }
        FUZZ_CHECK(p.size >= 0, "kind %d size %d", k, p.size);
        FUZZ_CHECK(p.offset >= 52 && int64_t(p.offset) + p.size <= int64_t(size),
                   "kind %d offset %d size %d file %zu", k, p.offset, p.size, size);
        const uint8_t* head = data + p.offset - 12;
        FUZZ_CHECK(std::memcmp(head, p.tag, 4) == 0 && Le32At(head + 4) == p.version &&
                       Le32At(head + 8) == p.size,
                   "kind %d: the head before offset %d is not its own", k, p.offset);
    }
    const int32_t oemSize = reader.GetOEMInfoSize();
    const char* oem = reader.GetOEMInfoData();
    if (oemSize > 0) {
        FUZZ_CHECK(oem != nullptr, "OEM info of %d bytes without data", oemSize);
        FUZZ_CHECK(std::memcmp(oem, data + reader.GetOEMInfoOffset(), size_t(oemSize)) == 0,
                   "OEM data differs from the file");
    }

    // The walk: filler four bytes at a time, sections head and data, back to back.
    int64_t at = 40 + int64_t(reader.GetExtensionLength());
    for (const UpdatePackageInfoGetter::TableEntry& e : walk) {
        FUZZ_CHECK(e.at == at, "entry at %lld, expected %lld", (long long)e.at, (long long)at);
        if (e.kind < 0) {
            at += 4;
        } else {
            FUZZ_CHECK(e.offset == e.at + 12, "data offset %d of a head at %lld", e.offset,
                       (long long)e.at);
            at += 12 + int64_t(e.size);
        }
        FUZZ_CHECK(at <= int64_t(size), "walk past the end: %lld of %zu", (long long)at, size);
    }
    if (reader.IsIntact() && size > 0) {
        FUZZ_CHECK(int64_t(size) - at >= 0 && int64_t(size) - at < 4,
                   "intact, but %lld bytes after the last section",
                   (long long)(int64_t(size) - at));
    }
    return 0;
}
