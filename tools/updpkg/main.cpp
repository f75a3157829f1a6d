// updpkg: builds, lists and extracts update packages on the host.
//
// The layout comes from package/package_format.h, the bytes from the encoder
// (package/package_builder.h), and reading back goes through the updater's own reader, so
// the tool and the device always agree on what a package holds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "package/module_kind.h"
#include "package/package_builder.h"
#include "package/package_format.h"
#include "package/update_package.h"

namespace {

const char kUsage[] =
    "usage: updpkg VERB ARGS...\n"
    "  build -o PACKAGE [--extension FILE] [KIND=FILE:VERSION ...]   make a package\n"
    "  list PACKAGE                                                  show its sections\n"
    "  extract PACKAGE KIND -o FILE                                  copy out one image\n"
    "KIND is one of: boot hard oem rckn rcfs kn logo fs.\n"
    "Run 'updpkg VERB --help' for one verb. Exit status: 0 done, 1 bad input, 2 bad usage.\n";

const char kBuildUsage[] =
    "usage: updpkg build -o PACKAGE [--extension FILE] [KIND=FILE:VERSION ...]\n"
    "Writes a package with one section per KIND=FILE:VERSION, in the order given.\n"
    "  -o, --output PACKAGE   the package to write (replaced atomically)\n"
    "  --extension FILE       bytes to put in the extension block after the header\n"
    "  KIND                   boot hard oem rckn rcfs kn logo fs, each at most once\n"
    "  FILE                   the image; may contain ':' (the version follows the last one)\n"
    "  VERSION                decimal 32-bit signed integer, e.g. 12 or -1\n"
    "With no sections the package is a header (and extension block) only.\n";

const char kListUsage[] =
    "usage: updpkg list PACKAGE\n"
    "Shows the extension length and every section in file order (tag, module kind, version,\n"
    "size, data offset), marks sections replaced by a later one of the same kind and bytes\n"
    "read as filler, and ends with the updater's verdict. Exit status 1 when the package is\n"
    "damaged.\n";

const char kExtractUsage[] =
    "usage: updpkg extract PACKAGE KIND -o FILE\n"
    "Writes the data of the package's KIND section (the one the updater would use) to FILE.\n"
    "  -o, --output FILE   the file to write (replaced atomically)\n";

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct InputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string ErrnoText(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

File OpenForReading(const std::string& path) {
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) throw InputError(ErrnoText("cannot read", path));
    return f;
}

// The size of a regular file, -1 for anything else (read to find out).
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
        if (static_cast<int64_t>(bytes.size()) > pkgfmt::kMaxPackageSize) {
            throw InputError(path + " is too large for a package (2 GiB at most)");
        }
    }
    if (std::ferror(f.get())) throw InputError(ErrnoText("cannot read", path));
    return bytes;
}

// Writes through a temporary file next to `path` and renames it into place, so that a
// failed or interrupted run never leaves a half-written file under the final name.
void WriteAtomically(const std::string& path, const uint8_t* data, size_t length) {
    std::string temp = path + ".XXXXXX";
    int fd = ::mkstemp(&temp[0]);
    if (fd < 0) throw InputError(ErrnoText("cannot write", path));
    mode_t mask = ::umask(0);
    ::umask(mask);
    bool ok = ::fchmod(fd, 0666 & ~mask) == 0;
    size_t done = 0;
    while (ok && done < length) {
        ssize_t n = ::write(fd, data + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    int saved = errno;
    ok = (::close(fd) == 0) && ok;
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

bool IsHelp(const char* arg) {
    return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0;
}

// The value of an option given as "NAME VALUE" or "--long=VALUE"; advances i.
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
        throw InputError("unknown module kind '" + name +
                         "' (one of boot hard oem rckn rcfs kn logo fs)");
    }
    return kind;
}

int32_t ParseVersion(const std::string& text, const std::string& arg) {
    const char* s = text.c_str();
    const char* digits = (*s == '+' || *s == '-') ? s + 1 : s;
    bool ok = *digits >= '0' && *digits <= '9';
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(s, &end, 10);
    ok = ok && errno == 0 && *end == '\0' && v >= INT32_MIN && v <= INT32_MAX;
    if (!ok) {
        throw InputError("bad version '" + text + "' in " + arg +
                         " (a decimal 32-bit signed integer)");
    }
    return static_cast<int32_t>(v);
}

std::string Quoted(const std::string& s) {
    return "'" + s + "'";
}

int Build(int argc, char** argv) {
    std::string output, extensionPath;
    struct Item {
        std::string arg, kind, path;
        int32_t version;
    };
    std::vector<Item> items;
    for (int i = 0; i < argc; ++i) {
        std::string value;
        if (IsHelp(argv[i])) {
            std::fputs(kBuildUsage, stdout);
            return 0;
        } else if (TakeOption(argc, argv, i, "-o", "--output", &value)) {
            output = value;
        } else if (TakeOption(argc, argv, i, nullptr, "--extension", &value)) {
            extensionPath = value;
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            throw UsageError(std::string("build: unknown option ") + argv[i]);
        } else {
            const std::string arg = argv[i];
            const size_t eq = arg.find('=');
            const size_t colon = arg.rfind(':');
            if (eq == std::string::npos || colon == std::string::npos || colon < eq) {
                throw UsageError("build: " + Quoted(arg) + " is not KIND=FILE:VERSION");
            }
            items.push_back({arg, arg.substr(0, eq), arg.substr(eq + 1, colon - eq - 1), 0});
            items.back().version = ParseVersion(arg.substr(colon + 1), Quoted(arg));
            if (items.back().path.empty()) {
                throw UsageError("build: " + Quoted(arg) + " names no FILE");
            }
        }
    }
    if (output.empty()) throw UsageError("build: missing -o PACKAGE");

    bool seen[kModuleKindCount] = {};
    for (const Item& item : items) {
        const int k = static_cast<int>(ParseKind(item.kind));
        if (seen[k]) throw InputError("module kind '" + item.kind + "' given twice");
        seen[k] = true;
    }

    // Refuse a package of 2 GiB or more before reading anything big.
    int64_t total = sizeof(pkgfmt::Header);
    auto count = [&total](const std::string& path) {
        const int64_t size = SizeOnDisk(path);
        if (size > 0) total += size;
    };
    if (!extensionPath.empty()) count(extensionPath);
    for (const Item& item : items) {
        total += sizeof(pkgfmt::SectionHead);
        count(item.path);
    }
    const std::string tooLarge = "the package would be 2 GiB or larger";
    if (total > pkgfmt::kMaxPackageSize) throw InputError(tooLarge);

    std::vector<uint8_t> extension;
    if (!extensionPath.empty()) extension = ReadWhole(extensionPath);
    std::vector<pkgbuild::SectionSpec> sections;
    total = sizeof(pkgfmt::Header) + extension.size();
    for (const Item& item : items) {
        sections.push_back({item.kind, item.version, ReadWhole(item.path)});
        total += sizeof(pkgfmt::SectionHead) + sections.back().data.size();
        if (total > pkgfmt::kMaxPackageSize) throw InputError(tooLarge);
    }
    const std::vector<uint8_t> bytes = pkgbuild::BuildPackage(sections, extension);
    WriteAtomically(output, bytes.data(), bytes.size());
    std::printf("%s: %zu section%s, %zu bytes\n", output.c_str(), sections.size(),
                sections.size() == 1 ? "" : "s", bytes.size());
    return 0;
}

// The tag as the table shows it: up to the first zero byte, other bytes escaped.
std::string ShownTag(const char tag[4]) {
    std::string s;
    for (int i = 0; i < 4 && tag[i] != '\0'; ++i) {
        const unsigned char c = static_cast<unsigned char>(tag[i]);
        if (c >= 0x21 && c < 0x7F && c != '\\') {
            s += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof(hex), "\\x%02X", c);
            s += hex;
        }
    }
    return s;
}

struct Walk {
    std::vector<UpdatePackageInfoGetter::TableEntry> entries;
    std::unique_ptr<UpdatePackageInfoGetter> reader = std::make_unique<UpdatePackageInfoGetter>();
    int64_t fileSize = 0;
};

// Runs the updater's reader over the package without its console lines.
Walk ReadPackage(const std::string& path) {
    File f = OpenForReading(path);
    Walk walk;
    walk.fileSize = SizeOnDisk(path);
    walk.reader->SetQuiet(true);
    walk.reader->SetObserver(
        [](void* context, const UpdatePackageInfoGetter::TableEntry& entry) {
            static_cast<Walk*>(context)->entries.push_back(entry);
        },
        &walk);
    walk.reader->Init(f.get());
    if (std::ferror(f.get())) throw InputError(ErrnoText("cannot read", path));
    return walk;
}

int List(int argc, char** argv) {
    std::string path;
    for (int i = 0; i < argc; ++i) {
        if (IsHelp(argv[i])) {
            std::fputs(kListUsage, stdout);
            return 0;
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            throw UsageError(std::string("list: unknown option ") + argv[i]);
        } else if (!path.empty()) {
            throw UsageError(std::string("list: unexpected argument ") + Quoted(argv[i]));
        }
        path = argv[i];
    }
    if (path.empty()) throw UsageError("list: missing PACKAGE");

    const Walk walk = ReadPackage(path);
    std::printf("package %s: %" PRId64 " bytes, extension length %d\n", path.c_str(), walk.fileSize,
                walk.reader->GetExtensionLength());
    std::printf("%-8s %-5s %11s %11s %11s  %s\n", "tag", "kind", "version", "size", "offset",
                "note");
    const auto& e = walk.entries;
    for (size_t i = 0; i < e.size(); ++i) {
        if (e[i].kind < 0) {
            // One row for a run of filler (zero padding is read four bytes at a time).
            size_t j = i;
            while (j + 1 < e.size() && e[j + 1].kind < 0) ++j;
            std::printf("%-8s %-5s %11s %11" PRId64 " %11s  filler from offset %" PRId64
                        ": matches no tag, read 4 bytes at a time\n",
                        "-", "-", "-", e[j].at + 4 - e[i].at, "-", e[i].at);
            i = j;
            continue;
        }
        std::string note;
        for (size_t j = i + 1; j < e.size() && note.empty(); ++j) {
            if (e[j].kind == e[i].kind) note = "replaced by a later section of this kind";
        }
        if (note.empty() && e[i].size == 0) note = "size 0: the updater treats it as absent";
        std::printf("%-8s %-5s %11d %11d %11d%s%s\n", ShownTag(e[i].tag).c_str(),
                    kModuleKinds[e[i].kind].tag, e[i].version, e[i].size, e[i].offset,
                    note.empty() ? "" : "  ", note.c_str());
    }
    if (walk.reader->IsIntact()) {
        std::puts("package intact");
        return 0;
    }
    std::puts(walk.reader->GetDamage());
    return 1;
}

int Extract(int argc, char** argv) {
    std::string output;
    std::vector<std::string> operands;
    for (int i = 0; i < argc; ++i) {
        std::string value;
        if (IsHelp(argv[i])) {
            std::fputs(kExtractUsage, stdout);
            return 0;
        } else if (TakeOption(argc, argv, i, "-o", "--output", &value)) {
            output = value;
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            throw UsageError(std::string("extract: unknown option ") + argv[i]);
        } else {
            operands.push_back(argv[i]);
        }
    }
    if (operands.size() < 2) throw UsageError("extract: needs PACKAGE and KIND");
    if (operands.size() > 2) {
        throw UsageError("extract: unexpected argument " + Quoted(operands[2]));
    }
    if (output.empty()) throw UsageError("extract: missing -o FILE");
    const std::string& path = operands[0];
    const ModuleKind kind = ParseKind(operands[1]);

    const Walk walk = ReadPackage(path);
    if (!walk.reader->IsIntact()) throw InputError(path + ": " + walk.reader->GetDamage());
    const UpdatePackageInfoGetter::Package& record = walk.reader->GetPackage(kind);
    if (record.tag[0] == '\0') {
        throw InputError(path + " has no " + KindInfo(kind).tag + " section");
    }

    File f = OpenForReading(path);
    std::vector<uint8_t> data(static_cast<size_t>(record.size));
    if (fseeko(f.get(), record.offset, SEEK_SET) != 0 ||
        std::fread(data.data(), 1, data.size(), f.get()) != data.size()) {
        throw InputError(ErrnoText("cannot read", path));
    }
    WriteAtomically(output, data.data(), data.size());
    return 0;
}

struct Verb {
    const char* name;
    int (*run)(int, char**);
};

const Verb kVerbs[] = {{"build", Build}, {"list", List}, {"extract", Extract}};

// The verb being run, for the hint after a usage error.
const char* g_verb = nullptr;

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && IsHelp(argv[1])) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    try {
        if (argc < 2) throw UsageError("missing verb: build, list or extract");
        for (const Verb& v : kVerbs) {
            if (std::strcmp(argv[1], v.name) == 0) {
                g_verb = v.name;
                return v.run(argc - 2, argv + 2);
            }
        }
        throw UsageError(std::string("unknown verb ") + Quoted(argv[1]));
    } catch (const UsageError& e) {
        std::fprintf(stderr, "updpkg: %s (try 'updpkg %s--help')\n", e.what(),
                     g_verb ? (std::string(g_verb) + " ").c_str() : "");
        return 2;
    } catch (const InputError& e) {
        std::fprintf(stderr, "updpkg: %s\n", e.what());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "updpkg: %s\n", e.what());
        return 1;
    }
}
