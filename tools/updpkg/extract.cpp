// updpkg extract: copies one image out of a package.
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
#include "package/update_package.h"
#include "tools/updpkg/updpkg.h"

namespace updpkg {
namespace {

const char kExtractUsage[] =
    "usage: updpkg extract PACKAGE KIND -o FILE\n"
    "Writes the data of the package's KIND section (the one the updater would use) to FILE.\n"
    "  -o, --output FILE   the file to write (replaced atomically)\n";

}  // namespace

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

}  // namespace updpkg
