// The board: every operation is the plain system call, paths as they stand.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/medium_read.h"
#include "platform/platform.h"

namespace {

// Descriptors of device files and their paths, so a medium read can open a second,
// direct descriptor of the same device once and keep it until the first is closed.
struct Opened {
    int fd = -1;
    int direct = -1;  // -1: not opened yet, or refused
    bool tried = false;
    char path[64] = "";
};
Opened g_opened[8];

Opened* FindOpened(int fd) {
    for (Opened& o : g_opened) {
        if (o.fd == fd && fd >= 0) return &o;
    }
    return nullptr;
}

void Forget(Opened* o) {
    if (o->direct >= 0) ::close(o->direct);
    *o = Opened();
}

void NoteOpened(int fd, const char* path) {
    // A number handed out again was closed behind the seam's back: forget what it was.
    if (Opened* stale = FindOpened(fd)) Forget(stale);
    if (fd < 0 || std::strncmp(path, "/dev/", 5) != 0 ||
        std::strlen(path) >= sizeof(Opened::path)) {
        return;
    }
    for (Opened& o : g_opened) {
        if (o.fd < 0) {
            o = Opened();
            o.fd = fd;
            std::strcpy(o.path, path);
            return;
        }
    }
}

}  // namespace

namespace plat {

int Init() {
    return 0;
}

int Open(const char* path, int flags, mode_t mode) {
    int fd = ::open(path, flags, mode);
    NoteOpened(fd, path);
    return fd;
}
ssize_t Read(int fd, void* buf, size_t count) {
    return ::read(fd, buf, count);
}
ssize_t Write(int fd, const void* buf, size_t count) {
    return ::write(fd, buf, count);
}
ssize_t ReadAt(int fd, void* buf, size_t count, int64_t offset) {
    return ::pread(fd, buf, count, static_cast<off_t>(offset));
}
int64_t Seek(int fd, int64_t offset, int whence) {
    return ::lseek(fd, offset, whence);
}
int Flush(int fd) {
    return ::fdatasync(fd) == 0 ? 0 : -1;
}
ssize_t ReadMedium(int fd, void* buf, size_t count, int64_t offset) {
    // A second descriptor with O_DIRECT (see docs/device.md); where there is none, the
    // range's cached pages are dropped before the read.
    Opened* o = FindOpened(fd);
    if (o != nullptr && !o->tried) {
        o->tried = true;
        o->direct = medium::OpenDirect(o->path);
    }
    return medium::Read(o != nullptr ? o->direct : -1, fd, buf, count, offset);
}
int Close(int fd) {
    if (Opened* o = FindOpened(fd)) Forget(o);
    return ::close(fd);
}
bool Exists(const char* path) {
    return ::access(path, F_OK) == 0;
}
FILE* FOpen(const char* path, const char* mode) {
    return std::fopen(path, mode);
}

int IoctlArg(int fd, unsigned long request, long arg) {
    return ::ioctl(fd, request, arg);
}
int IoctlPtr(int fd, unsigned long request, void* arg) {
    return ::ioctl(fd, request, arg);
}

void* MapShared(int fd, size_t length) {
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : p;
}
int Unmap(void* addr, size_t length) {
    return ::munmap(addr, length);
}

int System(const char* command) {
    std::fflush(stdout);
    return std::system(command);
}
void Sync() {
    ::sync();
}
void Wait(unsigned seconds) {
    ::sleep(seconds);
}
void RecordEnd(int, const char*) {}
void RecordImage(const char*, const char*) {}

}  // namespace plat
