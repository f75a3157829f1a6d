// Reading back what the simulator kept of a device's runs (platform/sim/records.h).
#include "tools/devsim/run_records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "package/module_kind.h"
#include "platform/partition_table.h"
#include "platform/paths.h"
#include "platform/sim/events.h"
#include "platform/sim/records.h"
#include "storage/builtin_info.h"

namespace runrec {

namespace {

// Turns the files that a simulated device's runs leave under its root into values a report can
// use: refreshes replayed on a glass held in memory, write calls grouped by run, an account line
// for each run, and a map of the memory. The public functions take the root, read their files
// afresh and share no state, so they can be called in any order. The replay checks each record and
// stops at the first damaged one, while the other readers take a missing file as an empty result
// or, for the layout, as a note or a fallback size.
std::string ReadText(const std::string& path, bool* exists = nullptr) {
    std::ifstream in(path, std::ios::binary);
    if (exists != nullptr) *exists = bool(in);
    std::ostringstream s;
    if (in) s << in.rdbuf();
    return s.str();
}

// A final newline adds no empty last line, and empty text gives no lines at all.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// Puts the low byte first whatever the host's byte order, and reads byte by byte, so p needs no
// alignment: 0x34 0x12 gives 0x1234.
uint16_t Le16At(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}

// At two bytes a pixel this caps the glass at 512 MiB, so a damaged panel size is turned down
// before anything is allocated for it.
constexpr long long kMaxPixels = 1LL << 28;  // far beyond any panel

// The rows of one record into the glass; false when they do not make up the rectangle.
bool DecodeRows(const uint8_t* p, size_t n, const simrec::RefreshRecord& head,
                std::vector<uint16_t>* glass) {
    // The caller has already held the rectangle against the panel and sized the glass to match, so
    // only the row data is checked here. A failure can leave earlier rows written.
    const size_t w = head.width.u32(), h = head.height.u32(), x = head.x.u32(), y = head.y.u32();
    const size_t panel = head.panelWidth.u32();
    size_t at = 0;
    for (size_t r = 0; r < h; ++r) {
        if (at >= n) return false;
        // Rows of the rectangle lie a whole panel width apart: with panel 100, x 10 and y 2, row r
        // = 1 starts at pixel 3 * 100 + 10 = 310.
        uint16_t* row = glass->data() + (y + r) * panel + x;
        const uint8_t tag = p[at++];
        if (tag == simrec::kRowSame) {
            // The first row has no predecessor in its record; what lies above it is from an
            // earlier state of the glass, or off the glass altogether.
            if (r == 0) return false;
            std::copy(row - panel, row - panel + w, row);
        } else if (tag == simrec::kRowRuns) {
            // Runs take four bytes, length then value, and must fill the row exactly. For w = 5,
            // the bytes 03 00 FF FF 02 00 00 00 set three white pixels and then two black ones.
            for (size_t i = 0; i < w;) {
                if (n - at < 4) return false;
                const size_t len = Le16At(p + at);
                const uint16_t value = Le16At(p + at + 2);
                at += 4;
                // A zero run would make no headway, and one longer than the rest of the row would
                // spill past the rectangle.
                if (len == 0 || len > w - i) return false;
                std::fill(row + i, row + i + len, value);
                i += len;
            }
        } else if (tag == simrec::kRowPixels) {
            // at cannot be beyond n here, so the subtraction does not wrap.
            if (n - at < 2 * w) return false;
            for (size_t i = 0; i < w; ++i) row[i] = Le16At(p + at + 2 * i);
            at += 2 * w;
        } else {
            return false;
        }
    }
    // Bytes left over mean the record's length and its rows disagree, which counts as damage too.
    return at == n;
}

}  // namespace

bool ReplayFrames(const std::string& root, const std::function<void(const Frame&)>& fn,
                  std::string* error) {
    const std::string data = ReadText(root + simrec::kPanelFrames);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(data.data());
    std::vector<uint16_t> glass;
    int width = 0, height = 0;
    size_t at = 0;
    // index counts from 1 for the error message. at moves on only once a record has been decoded,
    // so the message gives the byte where the bad record begins.
    for (int index = 1; at < data.size(); ++index) {
        simrec::RefreshRecord head;
        auto damaged = [&](const char* why) {
            *error = std::string(simrec::kPanelFrames + 1) + ": refresh record " +
                     std::to_string(index) + " (byte " + std::to_string(at) + ") " + why;
            return false;
        };
        if (data.size() - at < sizeof head) return damaged("is cut short");
        // Copied out rather than read in place, because a record can start at any byte, depending
        // on the length of the rows before it.
        std::memcpy(&head, p + at, sizeof head);
        if (std::memcmp(head.magic, simrec::kRefreshMagic, sizeof head.magic) != 0) {
            return damaged("does not start a record");
        }
        // Widened to 64 bits so that neither pw * ph nor x + w can overflow, however wild the
        // 32-bit fields are.
        const long long pw = head.panelWidth.i32(), ph = head.panelHeight.i32();
        const long long x = head.x.i32(), y = head.y.i32();
        const long long w = head.width.i32(), h = head.height.i32();
        if (pw < 1 || ph < 1 || pw * ph > kMaxPixels || x < 0 || y < 0 || w < 1 || h < 1 ||
            x + w > pw || y + h > ph) {
            return damaged("has a rectangle outside its panel");
        }
        const size_t rows = head.dataBytes.u32();
        // Compared with what remains, not by adding to at; the header check above keeps the
        // remainder from wrapping.
        if (data.size() - at - sizeof head < rows) return damaged("is cut short");
        // Without the flag or a change of panel size, rows land on what earlier refreshes left.
        // The first record always gets a new glass, since width and height start at 0 and a valid
        // panel is at least 1 by 1.
        if ((head.flags.u32() & simrec::kMadeWhite) || pw != width || ph != height) {
            width = int(pw);
            height = int(ph);
            glass.assign(size_t(pw * ph), 0xFFFF);
        }
        if (!DecodeRows(p + at + sizeof head, rows, head, &glass)) {
            return damaged("holds rows that do not make up its rectangle");
        }
        at += sizeof head + rows;
        Frame f;
        f.run = head.run.u32();
        f.seconds = head.seconds.u32() + head.microseconds.u32() / 1e6;
        f.request = head.request.u32();
        f.lut = head.lut.i32();
        f.x = int(x);
        f.y = int(y);
        f.width = int(w);
        f.height = int(h);
        f.panelWidth = width;
        f.panelHeight = height;
        // The frames share this one buffer and the next record changes it in place, so fn must
        // copy whatever it wants to keep.
        f.glass = &glass;
        fn(f);
    }
    return true;
}

std::map<unsigned long long, std::vector<WriteCall>> ReadWrites(const std::string& root) {
    std::map<unsigned long long, std::vector<WriteCall>> out;
    const std::string data = ReadText(root + simrec::kWritesRecord);
    static const char* const kStates[] = {"ok", "torn", "cut-after", "garbled"};
    // A last piece shorter than a whole record is passed over without an error.
    for (size_t at = 0; at + sizeof(simrec::WriteRecord) <= data.size();
         at += sizeof(simrec::WriteRecord)) {
        simrec::WriteRecord r;
        std::memcpy(&r, data.data() + at, sizeof r);
        const unsigned long long run = r.run.u32(), call = r.call.u64();
        if (r.kind == simrec::kKindWrite) {
            std::string path = paths::kBuiltinMemory;
            // A path of 0 is the memory itself; 3 appends "p3" to name a partition.
            if (r.path != 0) path += "p" + std::to_string(r.path);
            out[run].push_back({call, path, r.at.u64(), r.length.u64(),
                                static_cast<long long>(r.stored.u64()),
                                r.state < 4 ? kStates[r.state] : "unknown", false});
        } else if (r.kind == simrec::kKindLost) {
            // Call k is the run's k-th record as a rule; a search only otherwise.
            std::vector<WriteCall>& calls = out[run];
            // A lost mark looks among the writes already read for its run, so it has to follow its
            // write in the file.
            if (call >= 1 && call <= calls.size() && calls[call - 1].call == call) {
                calls[call - 1].lost = true;
            } else {
                for (WriteCall& c : calls) c.lost = c.lost || c.call == call;
            }
        }
    }
    return out;
}

std::map<unsigned long long, std::string> ReadAccount(const std::string& root) {
    std::map<unsigned long long, std::string> out;
    for (const std::string& line : Lines(ReadText(root + simev::kIoLog))) {
        unsigned long long run = 0;
        // Lines of another form are skipped, and a later line for the same run replaces the
        // earlier one.
        if (std::sscanf(line.c_str(), "run %llu:", &run) == 1) out[run] = line;
    }
    return out;
}

std::vector<Region> MemoryLayout(const std::string& root, uint64_t* bytes, std::string* note) {
    std::vector<Region> out;
    note->clear();
    *bytes = 0;
    const std::string image = root + paths::kBuiltinMemory;
    int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *note = "the device has no built-in memory";
        return out;
    }
    // As devsim status: the size file's sectors, or the image's size when it is unusable.
    struct stat st;
    const uint64_t imageBytes = ::fstat(fd, &st) == 0 ? uint64_t(st.st_size) : 0;
    bool exists = false;
    const std::string sizeText = ReadText(root + paths::kBuiltinMemorySize, &exists);
    char* end = nullptr;
    const unsigned long long sectors = std::strtoull(sizeText.c_str(), &end, 10);
    // A size file of "2048\n" gives 2048 * 512 = 1048576 bytes. With an unusable one, an image of
    // 1000000 bytes counts as 1953 whole sectors, 999936 bytes.
    const bool sizeOk = exists && end != sizeText.c_str() && (*end == '\0' || *end == '\n') &&
                        sectors <= 0xFFFFFFFFull;
    *bytes = sizeOk ? sectors * 512 : imageBytes / 512 * 512;

    // Listed before the sector is read, so it appears even when no table is found there.
    out.push_back({"table", "partition table (sector 0)", 0, 512, false});
    ptable::MbrSector mbr;
    const bool read = ::pread(fd, &mbr, sizeof mbr, 0) == ssize_t(sizeof mbr);
    ::close(fd);
    if (!read || !ptable::HasSignature(mbr)) {
        *note = "sector 0 holds no partition table";
    } else {
        const std::string fsDevice = BuiltinInfoGetter::RegionOf(ModuleKind::kFileSystem).device;
        for (int k = 0; k < ptable::kEntries; ++k) {
            // Widened before multiplying: sector 8388608 starts at 4 GiB, which 32 bits cannot
            // hold.
            const uint64_t first = uint64_t(mbr.entries[k].firstSector.u32()) * 512;
            uint64_t length = uint64_t(mbr.entries[k].sectorCount.u32()) * 512;
            // Refusing a start at or past the end also keeps *bytes - first from wrapping.
            if (length == 0 || first >= *bytes) continue;
            // As the kernel does, a partition that reaches past the end is cut at the end.
            length = std::min(length, *bytes - first);
            const std::string id = "p" + std::to_string(k + 1);
            std::string name = "partition " + std::to_string(k + 1);
            if (fsDevice == std::string(paths::kBuiltinMemory) + id) name += ": main file system";
            out.push_back({id, name, first, length, false});
        }
    }

    // The raw regions, counted back from the memory's end.
    static const char* const kNames[kModuleKindCount] = {
        "boot loader",          "hard info", "OEM info", "recovery kernel",
        "recovery file system", "kernel",    "logo",     "main file system",
    };
    bool small = false;
    for (int k = 0; k < kModuleKindCount; ++k) {
        const BuiltinInfoGetter::Region& r =
            BuiltinInfoGetter::RegionOf(static_cast<ModuleKind>(k));
        // Only kinds kept on the memory as a whole are placed by distance from its end; one on a
        // partition is not repeated here.
        if (std::string(r.device) != paths::kBuiltinMemory) continue;
        if (r.distance > *bytes) {
            small = true;
            continue;
        }
        // With 4 MiB of memory and a distance of 1 MiB the region starts at 3 MiB, and its length
        // is cut to 1 MiB if its room is larger. kNames and kModuleKinds share the index k, so
        // both must follow the order of ModuleKind.
        out.push_back({kModuleKinds[k].tag, kNames[k], *bytes - r.distance,
                       std::min<uint64_t>(r.room, r.distance), false});
    }
    // The info block's items, in the OEM info region.
    struct Item {
        const char* id;
        const char* name;
        uint32_t back;
        uint64_t length;
    };
    const Item items[] = {
        {"oem-record", "OEM record", BuiltinInfoGetter::kOEMInfoBack, sizeof(OEMInfoModule)},
        {"serial", "serial number", BuiltinInfoGetter::kSerialBack, 128},
        {"version", "version block", BuiltinInfoGetter::kVersionBack,
         sizeof(BuiltinInfoGetter::VersionModule)},
    };
    for (const Item& item : items) {
        // back counts sectors from the end, so 8 means 4096 bytes before it. An item that would
        // start before the memory does is dropped without a note.
        if (uint64_t(item.back) * 512 > *bytes) continue;
        out.push_back({item.id, item.name, *bytes - uint64_t(item.back) * 512, item.length, true});
    }
    if (small) {
        *note +=
            std::string(note->empty() ? "" : "; ") + "the memory is too small for some raw regions";
    }
    // At equal starts an outer region comes before an inner one, as false sorts below true;
    // remaining ties keep the order they were added in.
    std::stable_sort(out.begin(), out.end(), [](const Region& a, const Region& b) {
        return a.start != b.start ? a.start < b.start : a.inner < b.inner;
    });
    return out;
}

}  // namespace runrec
