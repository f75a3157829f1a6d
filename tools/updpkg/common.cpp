// Helpers shared by the verbs of updpkg.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "package/module_kind.h"
#include "package/package_builder.h"
#include "package/package_format.h"
#include "package/signature.h"
#include "package/update_package.h"
#include "platform/printable.h"
#include "platform/results.h"
#include "storage/builtin_info.h"
#include "tools/updpkg/updpkg.h"

namespace updpkg {

// Reads errno at the time of the call, so call it before anything else that may change errno.
std::string ErrnoText(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

File OpenForReading(const std::string& path) {
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) throw InputError(ErrnoText("cannot read", path));
    return f;
}

// Returns -1 for what has no fixed size, such as a pipe or a device. A directory is refused here
// because fopen can open one for reading and only the first read would fail.
int64_t SizeOnDisk(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) throw InputError(ErrnoText("cannot read", path));
    if (S_ISDIR(st.st_mode)) throw InputError("cannot read " + path + ": is a directory");
    return S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : -1;
}

std::vector<uint8_t> ReadWhole(const std::string& path) {
    File f = OpenForReading(path);
    std::vector<uint8_t> bytes;
    uint8_t buffer[1 << 16];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof(buffer), f.get())) > 0) {
        bytes.insert(bytes.end(), buffer, buffer + got);
        // Tested after each chunk, so an endless input stops at most one 64 KiB buffer past the
        // limit instead of filling memory.
        if (static_cast<int64_t>(bytes.size()) > pkgfmt::kMaxPackageSize) {
            throw InputError(path + " is too large for a package (2 GiB at most)");
        }
    }
    // fread returns 0 both at the end and on an error; only ferror tells them apart.
    if (std::ferror(f.get())) throw InputError(ErrnoText("cannot read", path));
    return bytes;
}

// A failed or interrupted run never leaves a half-written file under the final name.
void WriteThroughTemp(const std::string& path, const std::function<bool(FILE*)>& fill) {
    // The temporary file sits beside the target because rename works only within one file system.
    // mkstemp replaces the X characters in this string, which is then the name to rename or
    // unlink.
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkstemp(&temp[0]);
    if (fd < 0) throw InputError(ErrnoText("cannot write", path));
    File out(::fdopen(fd, "wb"));
    if (!out) {
        ::close(fd);
        ::unlink(temp.c_str());
        throw InputError(ErrnoText("cannot write", path));
    }
    // The mask can be read only by setting it, so it is put back at once. mkstemp creates the file
    // with mode 0600; the fchmod below gives it what a plain open would, for example 0644 under a
    // mask of 022. The mask belongs to the whole process, so another thread creating a file in
    // between would see 0.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    bool ok = ::fchmod(fd, 0666 & ~mask) == 0;
    try {
        // fill reports a failed write by returning false with errno set, which becomes "cannot
        // write" below. For a problem with its input it throws, and that error passes through
        // unchanged once the temporary file is gone.
        ok = ok && fill(out.get());
    } catch (...) {
        out.reset();
        ::unlink(temp.c_str());
        throw;
    }
    // fflush hands the buffered bytes to the kernel and fsync puts them on disk. Both must come
    // before the rename, or a crash could leave the final name on incomplete data.
    ok = ok && std::fflush(out.get()) == 0 && ::fsync(fd) == 0;
    // Kept because fclose and unlink may overwrite errno before the message is built.
    int saved = errno;
    // fclose stands first in the expression so that the stream is closed even when ok is already
    // false.
    ok = (std::fclose(out.release()) == 0) && ok;
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
        saved = errno;
        ok = false;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        errno = saved;
        throw InputError(ErrnoText("cannot write", path));
    }
}

void WriteAtomically(const std::string& path, const uint8_t* data, size_t length) {
    WriteThroughTemp(path, [&](FILE* out) {
        // An empty buffer may have a null data pointer, so it never reaches fwrite.
        return length == 0 || std::fwrite(data, 1, length, out) == length;
    });
}

// The percentage runs over all passes while the size shown is that of one pass. Nothing is drawn
// for small jobs or when stderr is not a terminal.
Progress::Progress(const char* what, int64_t bytes, int passes)
    : what_(what),
      bytes_(bytes),
      total_(bytes * passes),
      on_(bytes >= kShownFrom && ::isatty(STDERR_FILENO) == 1) {}

// Also runs when an exception unwinds, so an error message starts on a clean line.
Progress::~Progress() {
    Done();
}

void Progress::Done() {
    if (on_ && shown_ >= 0) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
    }
    // Makes a second call do nothing and silences any later Add.
    on_ = false;
}

void Progress::Add(int64_t bytes) {
    if (!on_) return;
    done_ += bytes;
    // Some bytes are read twice (a head, the table): never past 99 % before the end.
    int64_t percent = total_ > 0 ? done_ * 100 / total_ : 100;
    if (percent > 99) percent = 99;
    // Draws only when the whole percent changes, however many small reads come in.
    if (int(percent) == shown_) return;
    shown_ = int(percent);
    // Adding half a MiB before the shift rounds to the nearest: 1572864 bytes, or 1.5 MiB, show as
    // 2.
    std::fprintf(stderr, "\rupdpkg %s: %3d%% of %" PRId64 " MiB", what_, shown_,
                 (bytes_ + (1 << 19)) >> 20);
    std::fflush(stderr);
}

namespace {

// The state behind one stream made by ReadingStream. The stream owns it and ReadingClose deletes
// it; progress is borrowed, may be null and must outlive the stream.
struct Reading {
    int64_t size;
    int64_t position;
    std::function<bool(int64_t, uint8_t*, size_t)> read;
    Progress* progress;
};

ssize_t ReadingRead(void* cookie, char* out, size_t length) {
    Reading* r = static_cast<Reading*>(cookie);
    const int64_t left = r->size - r->position;
    // A position at or past the end reads as end of file, which is why ReadingSeek need not limit
    // how far forward it goes.
    if (left <= 0) return 0;
    const size_t n = int64_t(length) < left ? length : size_t(left);
    if (!r->read(r->position, reinterpret_cast<uint8_t*>(out), n)) {
        // Callers build their message from errno, and a 0 there would describe the failure as
        // success.
        if (errno == 0) errno = EIO;
        return -1;
    }
    // Moves on only after a full read, so a failed one leaves the position where it was.
    r->position += int64_t(n);
    if (r->progress != nullptr) r->progress->Add(int64_t(n));
    return ssize_t(n);
}

int ReadingSeek(void* cookie, off64_t* offset, int whence) {
    Reading* r = static_cast<Reading*>(cookie);
    const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? r->position : r->size;
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return -1;
    const int64_t to = base + int64_t(*offset);
    if (to < 0) {
        errno = EINVAL;
        return -1;
    }
    // fopencookie expects the new absolute position back in *offset, so both are set. With size
    // 100, SEEK_END and -10 give 90.
    r->position = to;
    *offset = off64_t(to);
    return 0;
}

int ReadingClose(void* cookie) {
    // Deleting the state also destroys the read function and what it captured; for OpenCounted
    // that releases the descriptor.
    delete static_cast<Reading*>(cookie);
    return 0;
}

// Reads exactly `length` bytes at `at` of `fd`; a file that ends early fails (it changed).
bool ReadFully(int fd, int64_t at, uint8_t* out, size_t length) {
    while (length > 0) {
        const ssize_t got = ::pread(fd, out, length, off_t(at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // pread does not set errno at end of file, so an early end needs an error of its own.
            if (got == 0) errno = EIO;
            return false;
        }
        out += got;
        at += got;
        length -= size_t(got);
    }
    return true;
}

}  // namespace

// The read function must fill the whole range it is asked for or return false; it is never asked
// for bytes past size. The stream can seek, so the function must be able to serve any offset more
// than once.
File ReadingStream(int64_t size, std::function<bool(int64_t, uint8_t*, size_t)> read,
                   Progress* progress) {
    Reading* r = new Reading{size, 0, std::move(read), progress};
    const cookie_io_functions_t functions = {ReadingRead, nullptr, ReadingSeek, ReadingClose};
    FILE* f = ::fopencookie(r, "rb", functions);
    if (f == nullptr) {
        // Without a stream ReadingClose will never run, so the state is freed here.
        delete r;
        throw InputError("no memory for a stream");
    }
    // Large reads: the digests and the copies go a block at a time.
    std::setvbuf(f, nullptr, _IOFBF, 1 << 18);
    return File(f);
}

File OpenCounted(const std::string& path, Progress* progress) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw InputError(ErrnoText("cannot read", path));
    struct stat st;
    // The size comes from the open descriptor, not the path, so it belongs to the file that will
    // be read. Pipes are refused because pread needs a file that can seek.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw InputError("cannot read " + path + ": not a regular file");
    }
    // The descriptor lives as long as the stream: a shared pointer in the reader closes it.
    std::shared_ptr<int> owner(new int(fd), [](int* p) {
        ::close(*p);
        delete p;
    });
    return ReadingStream(
        int64_t(st.st_size),
        [owner](int64_t at, uint8_t* out, size_t length) {
            return ReadFully(*owner, at, out, length);
        },
        progress);
}

namespace {

// Two stamps are compared to see whether a file was replaced or written to. Despite their names,
// changedSec and changedNsec hold the modification time.
FileStamp Stamp(const struct stat& st) {
    FileStamp s;
    s.device = uint64_t(st.st_dev);
    s.inode = uint64_t(st.st_ino);
    s.size = int64_t(st.st_size);
    s.changedSec = int64_t(st.st_mtim.tv_sec);
    s.changedNsec = int64_t(st.st_mtim.tv_nsec);
    return s;
}

}  // namespace

FileStamp StampOf(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? Stamp(st) : FileStamp();
}

// Looks the name up afresh, unlike the overload for a descriptor, so it sees a file newly put
// under that name. If stat fails the result is a default stamp, not an error.
FileStamp StampOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? Stamp(st) : FileStamp();
}

// Writes head, then input from offset from to its end. A failed write returns false and is
// reported against path, while a failed read throws and is reported against inputPath.
void WriteSigned(const std::string& path, const std::vector<uint8_t>& head, FILE* input,
                 int64_t from, const std::string& inputPath, const std::function<void()>& check) {
    WriteThroughTemp(path, [&](FILE* out) {
        if (!head.empty() && std::fwrite(head.data(), 1, head.size(), out) != head.size())
            return false;
        if (fseeko(input, static_cast<off_t>(from), SEEK_SET) != 0)
            throw InputError(ErrnoText("cannot read", inputPath));
        std::vector<uint8_t> buffer(1 << 20);
        for (;;) {
            const size_t got = std::fread(buffer.data(), 1, buffer.size(), input);
            if (got == 0) break;
            if (std::fwrite(buffer.data(), 1, got, out) != got) return false;
        }
        if (std::ferror(input)) throw InputError(ErrnoText("cannot read", inputPath));
        // Runs after the last byte is copied and before the rename, so a throw from it discards
        // the temporary file and leaves the old one in place.
        if (check) check();
        return true;
    });
}

uint32_t ParseBlockSize(const std::string& text, const char* verb) {
    bool ok = !text.empty() && text.size() <= 7;
    uint32_t v = 0;
    for (char ch : text) {
        ok = ok && ch >= '0' && ch <= '9';
        v = v * 10 + uint32_t(ch - '0');
    }
    // A power of two has a single bit set, so v & (v - 1) is 0: 65536 & 65535 gives 0, while 98304
    // & 98303 gives 65536 and is refused. The limit of 7 characters keeps an accepted v from
    // overflowing.
    if (!ok || v < pkgsig::kMinDigestBlockSize || v > pkgsig::kMaxDigestBlockSize ||
        (v & (v - 1)) != 0)
        throw UsageError(std::string(verb) + ": bad --block-size '" + text +
                         "' (a power of two from 65536 to 262144)");
    return v;
}

void RefuseOversized(ModuleKind kind, int64_t size, const std::string& path) {
    const uint64_t room = BuiltinInfoGetter::RegionOf(kind).room;
    // A size of 0 or less passes, as it may only mean that the length is not known yet; the sign
    // is tested before the cast to unsigned. An image that fills its region exactly is accepted.
    if (size <= 0 || uint64_t(size) <= room) return;
    throw InputError(std::string(KindInfo(kind).tag) + " image " + path + " is " +
                     std::to_string(size) + " bytes, its region holds " + std::to_string(room) +
                     ": the updater refuses the package (" + std::to_string(res::kImageTooLarge) +
                     ") before writing anything");
}

bool IsHelp(const char* arg) {
    return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0;
}

// Accepts --name=VALUE, --name VALUE and, if shortName is not null, -n VALUE. When the value is
// the next argument, i is moved onto it so that the caller's loop skips it. That argument is taken
// even if it starts with '-', and --name= gives an empty value.
bool TakeOption(int argc, char** argv, int& i, const char* shortName, const char* longName,
                std::string* value) {
    const std::string arg = argv[i];
    const std::string longEq = std::string(longName) + "=";
    if (arg.compare(0, longEq.size(), longEq) == 0) {
        *value = arg.substr(longEq.size());
        return true;
    }
    if (arg != longName && (shortName == nullptr || arg != shortName)) return false;
    if (i + 1 >= argc) throw UsageError("option " + arg + " needs a value");
    *value = argv[++i];
    return true;
}

ModuleKind ParseKind(const std::string& name) {
    ModuleKind kind;
    // kind has no value until KindFromName succeeds, so it is returned only after that.
    if (name.empty() || !KindFromName(name.c_str(), &kind)) {
        throw UsageError("unknown module kind '" + name +
                         "' (one of boot hard oem rckn rcfs kn logo fs)");
    }
    return kind;
}

int32_t ParseVersion(const std::string& text, const std::string& arg) {
    const char* s = text.c_str();
    const char* digits = (*s == '+' || *s == '-') ? s + 1 : s;
    // strtoll would skip leading blanks and accept an empty text as 0; asking for a digit right
    // after the optional sign refuses both.
    bool ok = *digits >= '0' && *digits <= '9';
    // strtoll reports overflow through errno and does not clear it on success, so an old value
    // must be removed first.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(s, &end, 10);
    // *end refuses trailing characters, as in 12x. The range test is needed because 2147483648
    // fits in a long long but not in 32 bits.
    ok = ok && errno == 0 && *end == '\0' && v >= INT32_MIN && v <= INT32_MAX;
    if (!ok) {
        throw UsageError("bad version '" + text + "' in " + arg +
                         " (a decimal 32-bit signed integer)");
    }
    return static_cast<int32_t>(v);
}

uint32_t ParseLevel(const std::string& text, const char* verb) {
    // Ten digits are enough for 4294967295, and even 9999999999 fits in 64 bits, so v cannot wrap
    // before it is compared with UINT32_MAX.
    bool ok = !text.empty() && text.size() <= 10;
    uint64_t v = 0;
    for (size_t i = 0; ok && i < text.size(); ++i) {
        ok = text[i] >= '0' && text[i] <= '9';
        v = v * 10 + uint64_t(text[i] - '0');
    }
    if (!ok || v > UINT32_MAX) {
        throw UsageError(std::string(verb) + ": bad --level '" + text +
                         "' (a decimal number from 0 to 4294967295)");
    }
    return static_cast<uint32_t>(v);
}

std::string Quoted(const std::string& s) {
    return "'" + s + "'";
}

std::string ShownTag(const char tag[4]) {
    // The length is passed because four characters may fill the tag and leave no room for a
    // closing zero.
    return plat::PrintableString(tag, 4, plat::kStopAtZero | plat::kEscapeBlank);
}

Walk ReadPackage(const std::string& path) {
    File f = OpenForReading(path);
    Walk walk;
    walk.fileSize = SizeOnDisk(path);
    walk.reader->SetQuiet(true);
    // Set before Init, so that the entries it reports are collected in walk.entries.
    walk.reader->SetObserver(
        [](void* context, const UpdatePackageInfoGetter::TableEntry& entry) {
            static_cast<Walk*>(context)->entries.push_back(entry);
        },
        &walk);
    walk.reader->Init(f.get());
    // Only a failed read throws here; what the reader made of the contents stays in walk.reader
    // for the caller to ask.
    if (std::ferror(f.get())) throw InputError(ErrnoText("cannot read", path));
    return walk;
}

// False means either that the signature block could not be read as good or that the images are not
// stored as blocks; info tells the caller more only on true.
bool ReadStoredLayout(const std::string& path, pkgsig::SignatureInfo* info) {
    File f = OpenForReading(path);
    return pkgsig::ReadSignatureBlock(f.get(), info) == res::kOk && pkgsig::StoredAsBlocks(*info);
}

// sectionCount must already be known to be at most kMaxSections, since the loop fills a fixed
// array without testing it. The null passed when oemHeld is false tells the reader that there is
// no OEM data.
void TakeCheckedView(const pkgsig::SignatureInfo& info, UpdatePackageInfoGetter* reader) {
    UpdatePackageInfoGetter::Package sections[pkgsig::kMaxSections];
    for (int32_t i = 0; i < info.sectionCount; ++i) {
        std::memcpy(sections[i].tag, info.sections[i].tag, sizeof sections[i].tag);
        sections[i].version = info.sections[i].version.i32();
        sections[i].size = info.sections[i].size.i32();
        sections[i].offset = info.sections[i].dataOffset.i32();
    }
    reader->InitFromSections(sections, info.sectionCount, info.oemHeld ? info.oemData : nullptr);
}

}  // namespace updpkg
