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
    // Takes the section table from a list already checked (a signed package's manifest), in
    // file order, instead of reading the file; lastOEMData holds the bytes of the last OEM
    // info section of the list (nullptr: not held). Prints what Init prints for the same
    // sections. Returns 1.
    int InitFromSections(const Package* sections, int count, const char* lastOEMData);

    // False when Init found the package cut short or inconsistent (a section or the
    // extension block running past the end of the file, a negative length, or the
    // OEM info data that could not be held). Such a package must not be installed.
    bool IsIntact() const { return intact_; }
    // True when Init found the guard head of a package whose images are stored block by block
    // (compressed or left out): such a package is not intact for this reader, whose section
    // table it has not, and only the signature block says what is where.
    bool IsStoredAsBlocks() const { return storedAsBlocks_; }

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

    // For tools that list a package. Set before Init.
    //
    // One step of the table walk, in file order: a section that was read and recorded
    // (duplicates included), or four bytes of an unrecognised tag read as filler.
    struct TableEntry {
        int64_t at;   // offset of the tag in the file
        char tag[4];  // as read
        int kind;     // the ModuleKind value, or -1 for filler
        int32_t version;
        int32_t size;
        int32_t offset;  // data offset (filler: the running offset after it)
    };
    using Observer = void (*)(void* context, const TableEntry& entry);
    void SetObserver(Observer observer, void* context);
    // No console lines; the damage text is still kept (GetDamage).
    void SetQuiet(bool quiet) { quiet_ = quiet; }

    // The extension length read from the header (0 before Init).
    int32_t GetExtensionLength() const { return extensionLength_; }
    // Why the package is damaged, as one line without its newline; "" when intact.
    const char* GetDamage() const { return damage_; }

private:
    // Reads the rest of a section whose tag has been read; 1 to go on, 0 when the
    // package is damaged (reading stops).
    int _GetLeftValue(Package& record, int32_t& offset, FILE* stream);
    // The common start of every kind: trace line, offset, version and size, checked
    // against the file; 1 when the section's data lies wholly in the file.
    int _ReadHead(Package& record, int32_t offset, FILE* stream);
    void _Damaged(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void _Report(const Package& record, int kind, int64_t at);
    void _PrintValues(const Package& record);

    Package packages_[kModuleKindCount];
    char* oemData_;
    bool intact_;
    bool storedAsBlocks_;

    bool quiet_;
    Observer observer_;
    void* observerContext_;
    int32_t extensionLength_;
    int64_t fileLength_;  // bytes from the start of the package to the end of the file
    int64_t position_;    // where the reader stands, from the start of the package
    char damage_[200];
};
