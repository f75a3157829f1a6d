// How many bytes a planned update writes to the memory, for a region writer that reads the
// region first and leaves alone every chunk the memory already holds, a table write that
// skips an identical sector 0, and the version block written whole at the end of every run
// that reaches it and at the mid-way reboot. The device and the package are only read.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "partition/mbr.h"
#include "storage/look_ahead.h"
#include "tools/updpkg/updpkg.h"

namespace updpkg {
namespace {

constexpr uint64_t kSectorBytes = 512;

// Bytes a run leaves on the memory for the next one: from the package or literal.
struct Pending {
    uint64_t at;  // on the memory
    uint64_t length;
    int64_t packageAt;           // where the bytes lie in the package, or -1
    std::vector<uint8_t> bytes;  // when packageAt is -1
};

class Counter {
public:
    // A package that cannot be opened writes no image, only the table.
    Counter(const std::string& packagePath, const Device& device, bool opens) : device_(device) {
        if (!opens) return;
        package_ = ::open(packagePath.c_str(), O_RDONLY | O_CLOEXEC);
        if (package_ < 0) throw InputError(ErrnoText("cannot read", packagePath));
    }
    ~Counter() {
        if (package_ >= 0) ::close(package_);
    }
    Counter(const Counter&) = delete;
    Counter& operator=(const Counter&) = delete;

    void ReadPackage(uint64_t at, uint8_t* out, size_t length) const {
        size_t done = 0;
        while (package_ >= 0 && done < length) {
            ssize_t n = ::pread(package_, out + done, length - done, off_t(at + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += size_t(n);
        }
        std::memset(out + done, 0, length - done);
    }

    // The memory's bytes as the earlier run leaves them.
    void ReadMemory(uint64_t at, uint8_t* out, size_t length) const {
        device_.ReadAt(at, out, length);
        for (const Pending& p : pending_) {
            const uint64_t lo = std::max(at, p.at), hi = std::min(at + length, p.at + p.length);
            if (lo >= hi) continue;
            if (p.packageAt < 0)
                std::memcpy(out + (lo - at), p.bytes.data() + (lo - p.at), size_t(hi - lo));
            else
                ReadPackage(uint64_t(p.packageAt) + (lo - p.at), out + (lo - at), size_t(hi - lo));
        }
    }

    // The lengths of the image's chunks the writer writes at `start`: those that differ
    // from the memory, and every chunk of a unit it writes without a look (look_ahead.h);
    // at most `room` bytes of the image are written (the rest fails the step).
    uint64_t Differing(int64_t packageAt, uint64_t size, uint64_t start, uint64_t room,
                       uint32_t chunk) const {
        const size_t unit = std::max<size_t>(chunk, BuiltinInfoGetter::kLargestChunk);
        std::unique_ptr<uint8_t[]> image(new uint8_t[unit]);
        std::unique_ptr<uint8_t[]> held(new uint8_t[unit]);
        // An image past the room: its chunks inside are written, and of the chunk that runs
        // past the end the part inside, before the step fails.
        const uint64_t total = std::min(size, room);
        LookAhead look(int64_t(unit / chunk));
        uint64_t differing = 0;
        for (uint64_t done = 0; done < total; done += unit) {
            const size_t n = size_t(std::min<uint64_t>(unit, total - done));
            if (!look.Looks()) {
                differing += n;
                continue;
            }
            ReadPackage(uint64_t(packageAt) + done, image.get(), n);
            ReadMemory(start + done, held.get(), n);
            bool anyHeld = false;
            for (size_t c = 0; c < n; c += chunk) {
                const size_t len = std::min<size_t>(chunk, n - c);
                if (done + c + std::min<uint64_t>(chunk, size - (done + c)) > room) {
                    differing += len;  // never held whole: the memory ends inside it
                    break;
                }
                const bool same = std::memcmp(image.get() + c, held.get() + c, len) == 0;
                if (!same) differing += len;
                anyHeld = anyHeld || same;
            }
            look.Note(anyHeld);
        }
        return differing;
    }

    void Leave(Pending p) { pending_.push_back(std::move(p)); }

private:
    const Device& device_;
    int package_ = -1;
    std::vector<Pending> pending_;
};

bool ReachesVersionBlock(const plan::RunPlan& run) {
    return run.stop == plan::Stop::kNone;
}

}  // namespace

WriteBytes CountWrites(const std::string& packagePath, const Walk& walk, const Device& device,
                       const Recorded& recorded, const plan::Situation& s,
                       const plan::UpdatePlan& u) {
    WriteBytes out;
    if (!s.sectorsUsable) return out;
    Counter counter(packagePath, device, s.packageOpens);
    const uint64_t memory = uint64_t{s.sectors} * kSectorBytes;
    BuiltinInfoGetter::VersionModule block = recorded.versions;
    for (int r = 0; r < u.runCount; ++r) {
        const plan::RunPlan& run = u.runs[r];
        // The storage step writes sector 0 in every run that reaches it.
        if (run.tableRewritten && run.format != plan::Format::kNotReached) {
            uint8_t table[512], now[512];
            mbr_build_sector(s.sectors, table);
            counter.ReadMemory(0, now, sizeof now);
            if (std::memcmp(table, now, sizeof table) != 0) out.table[r] = sizeof table;
            counter.Leave({0, sizeof table, -1, std::vector<uint8_t>(table, table + sizeof table)});
        }
        for (ModuleKind k : plan::kVisitOrder) {
            const int i = static_cast<int>(k);
            if (run.kinds[i].action != plan::Action::kWrite) continue;
            const UpdatePackageInfoGetter::Package& p = walk.reader->GetPackage(k);
            const BuiltinInfoGetter::Region& region = BuiltinInfoGetter::RegionOf(k);
            uint64_t start = memory - region.distance;
            uint64_t room = region.room;
            if (k == ModuleKind::kFileSystem) {
                if (!run.partition2.present) continue;  // the step fails before writing
                start = uint64_t{run.partition2.first} * kSectorBytes;
                room = std::min<uint64_t>(room, uint64_t{run.partition2.length} * kSectorBytes);
            }
            const uint64_t size = uint64_t(std::max<int32_t>(p.size, 0));
            out.kinds[r][i] = counter.Differing(p.offset, size, start, room, region.chunk);
            counter.Leave({start, std::min(size, room), p.offset, {}});
            block.slot[i].version.set(p.version);
        }
        if (ReachesVersionBlock(run)) {
            for (const ModuleKindInfo& k : kModuleKinds)
                std::memcpy(block.slot[static_cast<int>(k.kind)].tag, k.tag, k.tagLength);
            out.versionBlock[r] = sizeof block;
            const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&block);
            counter.Leave({memory - uint64_t{BuiltinInfoGetter::kVersionBack} * kSectorBytes,
                           sizeof block, -1, std::vector<uint8_t>(bytes, bytes + sizeof block)});
        }
        out.total[r] = out.table[r] + out.versionBlock[r];
        for (uint64_t b : out.kinds[r]) out.total[r] += b;
    }
    return out;
}

}  // namespace updpkg
