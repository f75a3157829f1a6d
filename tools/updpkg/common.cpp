// Helpers shared by the verbs of updpkg.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "package/module_kind.h"
#include "package/package_builder.h"
#include "package/package_format.h"
#include "package/signature.h"
#include "package/update_package.h"
#include "platform/printable.h"
#include "platform/results.h"
#include "tools/updpkg/updpkg.h"

namespace updpkg {

// Gives the verbs their common ground: reading and replacing files, parsing option values, and
// loading package tables. File trouble is thrown as InputError and bad argument text as
// UsageError, so callers need no error codes. ErrnoText supplies the system's reason for many of
// the file errors and reads errno at the moment of the call, so nothing that can change errno may
// run between the failure and it. Writing goes through WriteThroughTemp, which fills a temporary
// file and renames it at the end.
std::string ErrnoText(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

File OpenForReading(const std::string& path) {
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) throw InputError(ErrnoText("cannot read", path));
    return f;
}

// Returns -1 for something that exists but is neither a regular file nor a directory, such as a
// pipe. Callers must handle that value: Build skips it in its sum and Delta refuses it.
int64_t SizeOnDisk(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) throw InputError(ErrnoText("cannot read", path));
    // Refused here because opening a directory for reading can succeed and fail only at the first
    // read.
    if (S_ISDIR(st.st_mode)) throw InputError("cannot read " + path + ": is a directory");
    return S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : -1;
}

std::vector<uint8_t> ReadWhole(const std::string& path) {
    File f = OpenForReading(path);
    std::vector<uint8_t> bytes;
    uint8_t buffer[1 << 16];
    size_t got;
    // Reads until fread yields nothing instead of asking for a size first, so pipes work too. Zero
    // means end or error, which ferror tells apart after the loop.
    while ((got = std::fread(buffer, 1, sizeof(buffer), f.get())) > 0) {
        bytes.insert(bytes.end(), buffer, buffer + got);
        // Checked per chunk, so an endless input stops at most 64 KiB past the limit.
        if (static_cast<int64_t>(bytes.size()) > pkgfmt::kMaxPackageSize) {
            throw InputError(path + " is too large for a package (2 GiB at most)");
        }
    }
    if (std::ferror(f.get())) throw InputError(ErrnoText("cannot read", path));
    return bytes;
}

// A failed or interrupted run never leaves a half-written file under the final name.
void WriteThroughTemp(const std::string& path, const std::function<bool(FILE*)>& fill) {
    // The temporary file lies beside the target because rename can replace a file in one step only
    // within one file system. mkstemp writes the chosen name over the six X's.
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkstemp(&temp[0]);
    if (fd < 0) throw InputError(ErrnoText("cannot write", path));
    File out(::fdopen(fd, "wb"));
    // When fdopen fails nothing owns the descriptor yet, so it is closed by hand.
    if (!out) {
        ::close(fd);
        ::unlink(temp.c_str());
        throw InputError(ErrnoText("cannot write", path));
    }
    // The mask can be read only by setting it, so it is set to 0 and put back at once. This is
    // process-wide state.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // mkstemp creates the file for its owner alone; this gives it the mode of an ordinary new
    // file, for example 0644 under a mask of 022.
    bool ok = ::fchmod(fd, 0666 & ~mask) == 0;
    try {
        ok = ok && fill(out.get());
    } catch (...) {
        // If fill throws, the temporary file goes away and a file already at path stays as it was.
        out.reset();
        ::unlink(temp.c_str());
        throw;
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on incomplete contents.
    ok = ok && std::fflush(out.get()) == 0 && ::fsync(fd) == 0;
    // Saved because fclose and unlink can overwrite the errno of a step that failed above.
    int saved = errno;
    // fclose stands on the left so that it runs even when ok is already false; release keeps File
    // from closing the stream a second time.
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
        // Zero length skips fwrite, so data may be null then and the result is an empty file.
        return length == 0 || std::fwrite(data, 1, length, out) == length;
    });
}

bool IsHelp(const char* arg) {
    return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0;
}

// Accepts "--name=value" as one argument, or "--name value" and "-n value" as two; in the second
// form i moves on to the value, and the caller's loop then steps past it. On false, i and value
// are unchanged. A null shortName means there is no short form.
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
    if (name.empty() || !KindFromName(name.c_str(), &kind)) {
        throw UsageError("unknown module kind '" + name +
                         "' (one of boot hard oem rckn rcfs kn logo fs)");
    }
    return kind;
}

// strtoll alone would skip leading blanks and take an empty text as 0, so the first character
// after an optional sign must be a digit. "-1" passes; "12x" fails at *end and "2147483648" at the
// range test.
int32_t ParseVersion(const std::string& text, const std::string& arg) {
    const char* s = text.c_str();
    const char* digits = (*s == '+' || *s == '-') ? s + 1 : s;
    bool ok = *digits >= '0' && *digits <= '9';
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(s, &end, 10);
    ok = ok && errno == 0 && *end == '\0' && v >= INT32_MIN && v <= INT32_MAX;
    if (!ok) {
        throw UsageError("bad version '" + text + "' in " + arg +
                         " (a decimal 32-bit signed integer)");
    }
    return static_cast<int32_t>(v);
}

uint32_t ParseLevel(const std::string& text, const char* verb) {
    // Ten digits are at most 9999999999, which fits 64 bits, so v cannot wrap before it is
    // compared: "4294967296" is refused, not turned into 0.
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
    return plat::PrintableString(tag, 4, plat::kStopAtZero | plat::kEscapeBlank);
}

// Damage in the package does not throw here; callers must ask IsIntact before relying on the
// entries. The stream closes on return, so reading image bytes needs the file opened again, as
// BaseDigests does.
Walk ReadPackage(const std::string& path) {
    File f = OpenForReading(path);
    Walk walk;
    walk.fileSize = SizeOnDisk(path);
    walk.reader->SetQuiet(true);
    // Set before Init, because entries are reported while Init reads the table.
    walk.reader->SetObserver(
        [](void* context, const UpdatePackageInfoGetter::TableEntry& entry) {
            static_cast<Walk*>(context)->entries.push_back(entry);
        },
        &walk);
    walk.reader->Init(f.get());
    if (std::ferror(f.get())) throw InputError(ErrnoText("cannot read", path));
    return walk;
}

// False covers a package that is not stored by blocks as well as one whose signature block cannot
// be read; a caller that must tell them apart looks further, as BaseDigests does.
bool ReadStoredLayout(const std::string& path, pkgsig::SignatureInfo* info) {
    File f = OpenForReading(path);
    return pkgsig::ReadSignatureBlock(f.get(), info) == res::kOk && pkgsig::StoredAsBlocks(*info);
}

void TakeCheckedView(const pkgsig::SignatureInfo& info, UpdatePackageInfoGetter* reader) {
    UpdatePackageInfoGetter::Package sections[pkgsig::kMaxSections];
    // The local array has kMaxSections places and the loop does no check of its own, so
    // sectionCount must already lie within that limit.
    for (int32_t i = 0; i < info.sectionCount; ++i) {
        std::memcpy(sections[i].tag, info.sections[i].tag, sizeof sections[i].tag);
        sections[i].version = info.sections[i].version.i32();
        sections[i].size = info.sections[i].size.i32();
        sections[i].offset = info.sections[i].dataOffset.i32();
    }
    reader->InitFromSections(sections, info.sectionCount, info.oemHeld ? info.oemData : nullptr);
}

}  // namespace updpkg
