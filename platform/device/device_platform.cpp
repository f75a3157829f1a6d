// The board: every operation is the plain system call, paths as they stand.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/platform.h"

namespace plat {

int Init() {
    return 0;
}

int Open(const char* path, int flags, mode_t mode) {
    return ::open(path, flags, mode);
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
    // Placeholder: a read past the cache replaces this.
    return ::pread(fd, buf, count, static_cast<off_t>(offset));
}
int Close(int fd) {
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

}  // namespace plat
