// The kernel's view of the simulated device's partition table: the table it read when the
// device last started or at the last re-read that succeeded. It is kept for the whole boot
// in ROOT/sim/kernel-table.bin (sector 0 as read then), not renewed at every process
// start, so a second run in the same boot finds the partitions the first one left the
// kernel with. The partition windows and the simulated sysfs files of each partition
// (start and size) follow it, not sector 0 as it is now.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/partition_table.h"
#include "platform/paths.h"
#include "platform/sim/sim.h"
#include "platform/sim/sim_internal.h"

using namespace simdev;

namespace {

constexpr char kViewFile[] = "/sim/kernel-table.bin";

// The view as this process last knew it: what stands when the file cannot be read.
struct View {
    bool known = false;
    uint8_t sector[kSector] = {};
};
View g_view;

bool ReadWhole(const std::string& path, void* buf, size_t n) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::read(fd, static_cast<char*>(buf) + done, n - done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += static_cast<size_t>(r);
    }
    ::close(fd);
    return done == n;
}

bool WriteWhole(const std::string& path, const void* buf, size_t n) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool ok = WriteAll(fd, buf, n, 0) == static_cast<ssize_t>(n);
    return ::close(fd) == 0 && ok;
}

// Sector 0 of the disk image under root, and the image's length in sectors.
bool ReadSector0(const std::string& root, uint8_t* sector, uint64_t* sectors) {
    int fd = RefuseBlockDevice(::open((root + kImagePath).c_str(), O_RDONLY | O_CLOEXEC));
    if (fd < 0) return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && ::pread(fd, sector, kSector, 0) == ssize_t(kSector);
    ::close(fd);
    if (ok) *sectors = static_cast<uint64_t>(st.st_size) / kSector;
    return ok;
}

uint64_t ImageSectors(const std::string& root) {
    struct stat st;
    return ::stat((root + kImagePath).c_str(), &st) == 0 ? uint64_t(st.st_size) / kSector : 0;
}

std::string SysfsFile(const std::string& root, const char* format, int k) {
    char path[PATH_MAX];
    std::snprintf(path, sizeof path, format, k);
    return root + path;
}

// The sysfs files of each partition as the kernel would show them for this table: start
// and size in sectors, and no files (no folder) for a partition it does not have.
void WriteSysfs(const std::string& root, const uint8_t* sector, uint64_t sectors) {
    ptable::MbrSector mbr;
    std::memcpy(&mbr, sector, sizeof mbr);
    for (int k = 1; k <= ptable::kEntries; ++k) {
        const std::string start = SysfsFile(root, paths::kPartitionStartFormat, k);
        const std::string size = SysfsFile(root, paths::kPartitionSizeFormat, k);
        const std::string folder = start.substr(0, start.rfind('/'));
        const ptable::Window w = ptable::WindowOf(mbr, sectors, k);
        if (!w.present) {
            ::unlink(start.c_str());
            ::unlink(size.c_str());
            ::rmdir(folder.c_str());
            continue;
        }
        ::mkdir(folder.c_str(), 0755);
        const std::string first = std::to_string(w.first) + "\n";
        const std::string length = std::to_string(w.length) + "\n";
        WriteWhole(start, first.data(), first.size());
        WriteWhole(size, length.data(), length.size());
    }
}

// The view becomes `sector`: the file (written whole, then put in place) and sysfs.
void SaveView(const std::string& root, const uint8_t* sector, uint64_t sectors) {
    const std::string file = root + kViewFile;
    const std::string part = file + ".new";
    if (WriteWhole(part, sector, kSector)) std::rename(part.c_str(), file.c_str());
    WriteSysfs(root, sector, sectors);
}

}  // namespace

namespace simdev {

void LoadKernelTable() {
    g_view = View();
    const std::string root = g.root;
    if (ReadWhole(root + kViewFile, g_view.sector, kSector)) {
        g_view.known = true;
        return;
    }
    // A device never started: the kernel reads sector 0 as it is now.
    uint64_t sectors = 0;
    if (!ReadSector0(root, g_view.sector, &sectors)) return;
    g_view.known = true;
    SaveView(root, g_view.sector, sectors);
}

bool KernelTable(uint8_t* sector) {
    if (ReadWhole(std::string(g.root) + kViewFile, sector, kSector)) return true;
    if (!g_view.known) return false;
    std::memcpy(sector, g_view.sector, kSector);
    return true;
}

void KernelReadsTable(const uint8_t* sector) {
    std::memcpy(g_view.sector, sector, kSector);
    g_view.known = true;
    const std::string root = g.root;
    SaveView(root, sector, ImageSectors(root));
}

}  // namespace simdev

bool sim::StartDevice(const std::string& root) {
    uint8_t sector[kSector];
    uint64_t sectors = 0;
    if (!ReadSector0(root, sector, &sectors)) {
        // No memory to read: nothing is known, as for a device never started.
        ::unlink((root + kViewFile).c_str());
        std::memset(sector, 0, sizeof sector);
        WriteSysfs(root, sector, 0);
        return false;
    }
    SaveView(root, sector, sectors);
    return true;
}

bool sim::KernelView(const std::string& root, uint8_t sector[512]) {
    return ReadWhole(root + kViewFile, sector, kSector);
}
