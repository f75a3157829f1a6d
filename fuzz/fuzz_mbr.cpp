// The partition-table tool's command line: argument vectors built from the input out of
// the tool's options, sizes, a target file and raw words, run against a file in a
// temporary folder (the working folder of the run, so relative words land there too; no
// word may hold a '/'). What may change is the target's first sector, and only into the
// tool's own table for a size it accepts; nothing is created, nothing grows.
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "partition/mbr.h"
#include "platform/partition_table.h"

namespace {

constexpr size_t kTargetSize = 1024;
std::string g_dir, g_target, g_missing;

uint8_t Marker(size_t i) {
    return uint8_t(0xE5 ^ (i * 31));
}

void ResetTarget() {
    FILE* f = std::fopen(g_target.c_str(), "wb");
    FUZZ_CHECK(f != nullptr, "cannot write %s", g_target.c_str());
    for (size_t i = 0; i < kTargetSize; ++i) std::fputc(Marker(i), f);
    std::fclose(f);
}

std::vector<uint8_t> ReadTarget() {
    std::vector<uint8_t> out;
    FILE* f = std::fopen(g_target.c_str(), "rb");
    if (f == nullptr) return out;
    int c;
    while ((c = std::fgetc(f)) != EOF) out.push_back(uint8_t(c));
    std::fclose(f);
    return out;
}

// Reads the input a byte at a time; zeros once it is used up.
struct Input {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool empty() const { return at >= size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    uint32_t word() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | byte();
        return v;
    }
};

std::string Size(Input& in) {
    static const char* const kSizes[] = {"2097151",    "2097152",    "2098175",  "3862528",
                                         "4294967295", "4294967296", "0",        "-2097152",
                                         "",           "abc",        "2097152x", " 3862528"};
    uint8_t pick = in.byte();
    if (pick < 200) return kSizes[pick % (sizeof kSizes / sizeof kSizes[0])];
    return std::to_string(in.word());
}

std::string Word(Input& in) {
    std::string w;
    size_t n = in.byte() % 12;
    for (size_t i = 0; i < n && !in.empty(); ++i) {
        char c = char(in.byte());
        if (c != '/' && c != '\0') w += c;
    }
    return w;
}

std::string Token(Input& in) {
    static const char* const kFixed[] = {
        "-r", "-w", "-d", "-f", "-s",  "--read",  "--write", "--dpt", "--file", "--size", "-0",
        "-1", "-2", "-x", "--", "-rw", "--bogus", "--re",    "--fi",  "--w",    "-"};
    constexpr int kFixedCount = sizeof kFixed / sizeof kFixed[0];
    int pick = in.byte() % (kFixedCount + 9);
    if (pick < kFixedCount) return kFixed[pick];
    switch (pick - kFixedCount) {
        case 0:
            return g_target;
        case 1:
            return g_missing;
        case 2:
            return std::string(300, 'a');  // longer than the tool's path buffer
        case 3:
            return Size(in);
        case 4:
            return "--file=" + g_target;
        case 5:
            return "--size=" + Size(in);
        case 6:
            return "-f" + g_target;
        case 7:
            return "-s" + Size(in);
        default:
            return Word(in);
    }
}

// The size whose table the sector would be, read back from entry 1's length.
uint32_t SizeOfTable(const uint8_t* sector) {
    const auto* mbr = reinterpret_cast<const ptable::MbrSector*>(sector);
    uint32_t length = mbr->entries[0].sectorCount.u32();
    uint32_t c1 = (length + 32) / 1024;
    return (c1 + 1200) << 10;
}

void RemoveFolder() {
    std::remove(g_target.c_str());
    rmdir(g_dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* base = std::getenv("TMPDIR");
    std::string dir = std::string(base && *base ? base : "/tmp") + "/fuzz-mbr-XXXXXX";
    std::vector<char> buf(dir.begin(), dir.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) std::abort();
    g_dir = buf.data();
    g_target = g_dir + "/target";
    g_missing = g_dir + "/missing";
    std::atexit(RemoveFolder);
    // Relative words reach only this folder; the tool's messages are not wanted here.
    if (chdir(g_dir.c_str()) != 0) std::abort();
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    opterr = 0;  // the option parser's own messages on stderr only slow the run down
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ResetTarget();
    Input in{data, size};
    std::vector<std::string> words = {"mbr"};
    while (!in.empty() && words.size() < 16) words.push_back(Token(in));
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    bool mayWrite = false;
    for (size_t i = 1; i < words.size(); ++i) mayWrite |= words[i].find('w') != std::string::npos;

    FUZZ_CHECK(mbr_main(int(words.size()), argv.data()) == 0, "mbr_main returns 0");

    struct stat st;
    FUZZ_CHECK(stat(g_missing.c_str(), &st) != 0, "the tool created %s", g_missing.c_str());
    std::vector<uint8_t> after = ReadTarget();
    FUZZ_CHECK(after.size() == kTargetSize, "target is %zu bytes", after.size());
    for (size_t i = 512; i < kTargetSize; ++i) {
        FUZZ_CHECK(after[i] == Marker(i), "byte %zu past the first sector changed", i);
    }
    bool untouched = true;
    for (size_t i = 0; i < 512; ++i) untouched &= after[i] == Marker(i);
    if (untouched) return 0;
    FUZZ_CHECK(mayWrite, "the first sector changed without a write option");
    uint32_t sectors = SizeOfTable(after.data());
    FUZZ_CHECK(sectors >= 0x200000, "a table for %u sectors", sectors);
    uint8_t table[512];
    mbr_build_sector(sectors, table);
    FUZZ_CHECK(std::memcmp(table, after.data(), 512) == 0,
               "the first sector is not the tool's table for %u sectors", sectors);
    return 0;
}
