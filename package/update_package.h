// Reader of an update package's section table.
#pragma once

#include <cstdint>
#include <cstdio>

#include "package/module_kind.h"
#include "package/package_format.h"

class UpdatePackageInfoGetter {
public:
    // The 40-byte header as it lies in the file.
    using QuorvelUpdate = pkgfmt::Header;

    // What the reader knows of one module kind's section; all zero when absent.
    struct Package {
        char tag[4];
        int32_t version;
        int32_t size;
        int32_t offset;  // absolute offset of the section's first data byte
    };

    UpdatePackageInfoGetter();
    ~UpdatePackageInfoGetter();
    UpdatePackageInfoGetter(const UpdatePackageInfoGetter&) = delete;
    UpdatePackageInfoGetter& operator=(const UpdatePackageInfoGetter&) = delete;

    // Reads the header and the section table from the start of the stream. Returns 1.
    int Init(FILE* stream);

    // False when Init found the package cut short or inconsistent (a section or the
    // extension block running past the end of the file, a negative length, or the
    // OEM info data that could not be held). Such a package must not be installed.
    bool IsIntact() const { return intact_; }

    int32_t GetBootVersion() const;
    int32_t GetBootSize() const;
    int32_t GetBootOffset() const;
    int32_t GetHardInfoVersion() const;
    int32_t GetHardInfoSize() const;
    int32_t GetHardInfoOffset() const;
    int32_t GetOEMInfoVersion() const;
    int32_t GetOEMInfoSize() const;
    int32_t GetOEMInfoOffset() const;
    int32_t GetRecKernelVersion() const;
    int32_t GetRecKernelSize() const;
    int32_t GetRecKernelOffset() const;
    int32_t GetRecFileSystemVersion() const;
    int32_t GetRecFileSystemSize() const;
    int32_t GetRecFileSystemOffset() const;
    int32_t GetKernelVersion() const;
    int32_t GetKernelSize() const;
    int32_t GetKernelOffset() const;
    int32_t GetLogoVersion() const;
    int32_t GetLogoSize() const;
    int32_t GetLogoOffset() const;
    int32_t GetFileSystemVersion() const;
    int32_t GetFileSystemSize() const;
    int32_t GetFileSystemOffset() const;

    // The OEM info section's bytes (GetOEMInfoSize() of them), or nullptr.
    const char* GetOEMInfoData() const { return oemData_; }

    // The record of one kind, for tools and tests.
    const Package& GetPackage(ModuleKind kind) const { return packages_[static_cast<int>(kind)]; }

private:
    int _GetLeftValue(Package& record, int32_t& offset, FILE* stream);

    Package packages_[kModuleKindCount];
    char* oemData_;
    bool intact_;
};
