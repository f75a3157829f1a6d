// updpkg list: shows a package's sections and the updater's verdict.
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
#include "platform/results.h"
#include "tools/updpkg/updpkg.h"

namespace updpkg {
namespace {

const char kListUsage[] =
    "usage: updpkg list PACKAGE\n"
    "Shows the extension length and every section in file order (tag, module kind, version,\n"
    "size, data offset), marks sections replaced by a later one of the same kind and bytes\n"
    "read as filler, and ends with the updater's verdict. Exit status 1 when the package is\n"
    "damaged. A signed package shows its signing key's id (checked by 'updpkg verify').\n";

// One line for a package whose extension block holds a signature block; none otherwise.
void PrintSignature(const std::string& path) {
    File f = OpenForReading(path);
    pkgsig::SignatureInfo info;
    const int rc = pkgsig::ReadSignatureBlock(f.get(), &info);
    if (rc == res::kUnsigned) return;
    if (rc == res::kOk) {
        std::printf("signed by key %s, %d section%s named (not checked here: updpkg verify)\n",
                    KeyIdText(info.keyId).c_str(), info.sectionCount,
                    info.sectionCount == 1 ? "" : "s");
    } else {
        std::printf("malformed signature block: %s\n", info.reason);
    }
}

}  // namespace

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
    PrintSignature(path);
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

}  // namespace updpkg
