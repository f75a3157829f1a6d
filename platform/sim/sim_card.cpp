// The update medium's faults: a failing card (UPDATER_SIM_CARD_EIO), one pulled out
// (UPDATER_SIM_CARD_REMOVED) and one that answers a second read differently
// (UPDATER_SIM_CARD_CHANGE).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/sim/sim_internal.h"

using namespace simdev;

namespace {

// Read calls of files on the update medium since Init, from every thread.
std::atomic<uint64_t> cardReads{0};

// A stream on a file of a failing card: every refill of its buffer is one read call. It has
// no descriptor of its own to hand out, so its readers read it as a stream. The streams live
// in a fixed table: the updater may keep its package stream open to its end.
struct CardStream {
    int fd = -1;  // -1: a free slot
    uint64_t pos = 0;
};
CardStream cardStreams[16];

ssize_t CardCookieRead(void* c, char* buf, size_t size) {
    CardStream* s = static_cast<CardStream*>(c);
    const ssize_t r = ReadCard(s->fd, buf, size, s->pos);
    if (r > 0) s->pos += static_cast<uint64_t>(r);
    return r;
}
ssize_t CardCookieWrite(void* c, const char* buf, size_t size) {
    CardStream* s = static_cast<CardStream*>(c);
    const ssize_t w = WriteAll(s->fd, buf, size, s->pos);
    if (w > 0) s->pos += static_cast<uint64_t>(w);
    return w < 0 ? 0 : w;
}
int CardCookieSeek(void* c, off64_t* offset, int whence) {
    CardStream* s = static_cast<CardStream*>(c);
    int64_t base = 0;
    struct stat st;
    if (whence == SEEK_CUR) {
        base = static_cast<int64_t>(s->pos);
    } else if (whence == SEEK_END) {
        if (::fstat(s->fd, &st) != 0) return -1;
        base = st.st_size;
    } else if (whence != SEEK_SET) {
        errno = EINVAL;
        return -1;
    }
    if (*offset < 0 && base + *offset < 0) {
        errno = EINVAL;
        return -1;
    }
    s->pos = static_cast<uint64_t>(base + *offset);
    *offset = static_cast<off64_t>(s->pos);
    return 0;
}
int CardCookieClose(void* c) {
    CardStream* s = static_cast<CardStream*>(c);
    const int r = ::close(s->fd);
    *s = CardStream();
    return r;
}

}  // namespace

namespace simdev {

void ResetCard() {
    cardReads = 0;
}

bool IsCardPath(const char* path) {
    return std::strncmp(path, UPD_UPDATE_MEDIUM "/", sizeof UPD_UPDATE_MEDIUM) == 0;
}

bool CardGone() {
    return g.s.cardRemovedAfter != 0 && cardReads.load() >= g.s.cardRemovedAfter;
}

ssize_t ReadCard(int fd, void* buf, size_t count, uint64_t at) {
    const uint64_t call = ++cardReads;
    if (g.s.cardRemovedAfter != 0 && call > g.s.cardRemovedAfter) {
        errno = EIO;
        return -1;
    }
    if (g.s.hasCardEio && count > 0) {
        if (at >= g.s.cardEioAt) {
            errno = EIO;
            return -1;
        }
        count = static_cast<size_t>(std::min<uint64_t>(count, g.s.cardEioAt - at));
    }
    ssize_t r;
    do {
        r = ::pread(fd, buf, count, static_cast<off_t>(at));
    } while (r < 0 && errno == EINTR);
    return r;
}

FILE* OpenCardStream(const char* host, const char* mode, int flags) {
    if (CardGone()) {
        errno = ENODEV;
        return nullptr;
    }
    const int fd = RefuseBlockDevice(::open(host, flags | O_CLOEXEC, 0644));
    if (fd < 0) return nullptr;
    Forget(fd);
    CardStream* s = nullptr;
    for (CardStream& slot : cardStreams) {
        if (slot.fd < 0 && s == nullptr) s = &slot;
    }
    if (s == nullptr) {
        ::close(fd);
        errno = EMFILE;
        return nullptr;
    }
    s->fd = fd;
    s->pos = 0;
    cookie_io_functions_t io = {CardCookieRead, CardCookieWrite, CardCookieSeek, CardCookieClose};
    FILE* f = ::fopencookie(s, mode, io);
    if (f == nullptr) CardCookieClose(s);
    return f;
}

void ChangeCardBeforeSecondOpen(const char* path, const char* host) {
    static int opens = 0;
    if (g.s.cardChange == Settings::CardChange::kNone) return;
    if (std::strncmp(path, UPD_UPDATE_MEDIUM "/", sizeof UPD_UPDATE_MEDIUM) != 0) return;
    if (++opens != 2) return;
    struct stat st;
    if (::stat(host, &st) != 0 || !S_ISREG(st.st_mode)) return;
    const int fd = ::open(host, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    const uint64_t size = uint64_t(st.st_size);
    // A change that cannot be made leaves the card as it is; the test that asked sees it.
    bool changed = false;
    switch (g.s.cardChange) {
        case Settings::CardChange::kCut:
            changed = ::ftruncate(fd, off_t(size - std::min(size, g.s.cardCount))) == 0;
            break;
        case Settings::CardChange::kAppend: {
            const std::vector<unsigned char> more(size_t(g.s.cardCount), 'x');
            changed = ::pwrite(fd, more.data(), more.size(), off_t(size)) == ssize_t(more.size());
            break;
        }
        case Settings::CardChange::kWrite:
            changed = ::pwrite(fd, g.s.cardBytes, g.s.cardLength, off_t(g.s.cardOffset)) ==
                      ssize_t(g.s.cardLength);
            break;
        case Settings::CardChange::kNone:
            break;
    }
    (void)changed;
    ::close(fd);
}

}  // namespace simdev
