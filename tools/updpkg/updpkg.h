// What the verbs of updpkg share: errors, file access, argument parsing, reading a
// package through the updater's own reader. Each verb lives in a file of its own.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "package/module_kind.h"
#include "package/signature.h"
#include "package/update_package.h"

namespace updpkg {

// Bad usage: exit status 2. Bad input or a refused operation: exit status 1.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct InputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string ErrnoText(const std::string& what, const std::string& path);

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

File OpenForReading(const std::string& path);
// The size of a regular file, -1 for anything else (read to find out).
int64_t SizeOnDisk(const std::string& path);
std::vector<uint8_t> ReadWhole(const std::string& path);
// Writes through a temporary file next to `path` and renames it into place.
void WriteAtomically(const std::string& path, const uint8_t* data, size_t length);

bool IsHelp(const char* arg);
// The value of an option given as "NAME VALUE" or "--long=VALUE"; advances i.
bool TakeOption(int argc, char** argv, int& i, const char* shortName, const char* longName,
                std::string* value);
ModuleKind ParseKind(const std::string& name);
int32_t ParseVersion(const std::string& text, const std::string& arg);
std::string Quoted(const std::string& s);
// The tag as the table shows it: up to the first zero byte, other bytes escaped.
std::string ShownTag(const char tag[4]);

struct Walk {
    std::vector<UpdatePackageInfoGetter::TableEntry> entries;
    std::unique_ptr<UpdatePackageInfoGetter> reader = std::make_unique<UpdatePackageInfoGetter>();
    int64_t fileSize = 0;
};
// Runs the updater's reader over the package without its console lines.
Walk ReadPackage(const std::string& path);

// Key files (docs/package-format.md): refused with one line naming the file.
pkgsig::PublicKey ReadPublicKey(const std::string& path);
pkgsig::SecretKey ReadSecretKey(const std::string& path);
std::string KeyIdText(const pkgsig::KeyId& id);
// Signs the package bytes in memory (build --sign).
std::vector<uint8_t> SignBytes(const std::vector<uint8_t>& package, const std::string& keyPath);

// The verbs: the arguments after the verb; the exit status. They throw the errors above.
int Build(int argc, char** argv);
int List(int argc, char** argv);
int Extract(int argc, char** argv);
int Keygen(int argc, char** argv);
int Sign(int argc, char** argv);
int Verify(int argc, char** argv);

}  // namespace updpkg
