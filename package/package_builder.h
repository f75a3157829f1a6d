// Encoder of update packages: builds the bytes of a package in memory, or lays one out for
// reading piece by piece (PackageLayout), and writes nothing.
// Used by the updpkg tool and by tests, which also need odd and hostile packages
// (duplicate kinds, unknown tags, sizes that lie, cut-off files).
//
// Well-formed package:
//
//     std::vector<uint8_t> bytes = pkgbuild::BuildPackage({
//         {"boot", 3, bootImage},
//         {"fs", 7, fsImage},
//     });
//     // boot data at offset 52, fs data at 52 + bootImage.size() + 12
//
// Hand-made package, e.g. a logo section that claims more data than the file holds:
//
//     std::vector<uint8_t> bytes;
//     pkgbuild::AppendHeader(bytes, 0);
//     pkgbuild::AppendSectionHead(bytes, "logo", 1, 5000);
//     pkgbuild::AppendBytes(bytes, std::vector<uint8_t>(3000, 0xAA));
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "package/package_format.h"

namespace pkgbuild {

struct SectionSpec {
    // Up to four bytes, written as they are and padded with zero bytes to four
    // ("kn" -> 'k' 'n' 0 0); any bytes beyond the fourth are dropped. Need not be a
    // known kind.
    std::string tag;
    int32_t version = 0;
    std::vector<uint8_t> data;  // the section's size is data.size() (below 2 GiB)
};

// The whole package: the 40-byte header (headerBody, zero-padded or cut to 36 bytes, then
// the extension length extension.size()), the extension block, then the sections in the
// given order, each as its 12-byte head and its data. No check of tags or duplicates.
std::vector<uint8_t> BuildPackage(const std::vector<SectionSpec>& sections,
                                  const std::vector<uint8_t>& extension = {},
                                  const std::vector<uint8_t>& headerBody = {});

// Absolute offset of each section's first data byte in the package BuildPackage makes
// from the same arguments (40 + L + 12 for the first one).
std::vector<int64_t> DataOffsets(const std::vector<SectionSpec>& sections,
                                 size_t extensionLength = 0);

// Lower level, for packages that lie. Each appends to `out`.
// The 40-byte header with the given extension length (not checked against anything).
void AppendHeader(std::vector<uint8_t>& out, int32_t extensionLength,
                  const std::vector<uint8_t>& headerBody = {});
// A 12-byte section head: tag as in SectionSpec, version, and the raw size field.
void AppendSectionHead(std::vector<uint8_t>& out, const std::string& tag, int32_t version,
                       int32_t size);
// A section head with size data.size(), then the data.
void AppendSection(std::vector<uint8_t>& out, const SectionSpec& section);
// Raw bytes: extension blocks, data, filler, a partial tag at the end.
void AppendBytes(std::vector<uint8_t>& out, const std::vector<uint8_t>& bytes);
void AppendBytes(std::vector<uint8_t>& out, const void* data, size_t length);
// A little-endian int32, e.g. a version without a tag before it.
void AppendLe32(std::vector<uint8_t>& out, int32_t value);

// The streaming form, for images too large to hold: the package's layout, with the bytes of
// the header, the extension block and the section heads, but only the sizes of the images.
// Read() gives the bytes at any offset, the images' bytes through the caller's reader, so
// that reading the layout from 0 to Size() gives what BuildPackage makes.
struct SectionLayout {
    std::string tag;  // as in SectionSpec
    int32_t version = 0;
    int64_t size = 0;  // the image's length (below 2 GiB)
};
class PackageLayout {
public:
    PackageLayout(const std::vector<SectionLayout>& sections,
                  const std::vector<uint8_t>& extension = {},
                  const std::vector<uint8_t>& headerBody = {});
    int64_t Size() const { return size_; }
    // Reads `length` bytes of image `section` (an index into the sections given) at `at`,
    // into `out`; false when it cannot.
    using ImageReader =
        std::function<bool(size_t section, int64_t at, uint8_t* out, size_t length)>;
    // Copies up to `length` bytes from `offset` (fewer at the end, 0 past it): the count, or
    // -1 when the reader fails.
    int64_t Read(int64_t offset, uint8_t* out, size_t length, const ImageReader& image) const;

private:
    struct Piece {
        int64_t at;      // where it starts in the package
        int64_t length;  // its bytes
        int64_t held;    // offset in held_, or -1 for an image
        size_t section;  // the image's index (held == -1)
    };
    std::vector<uint8_t> held_;
    std::vector<Piece> pieces_;
    int64_t size_ = 0;
};

// The same bytes as a string (for WriteHostFile and friends).
inline std::string ToString(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace pkgbuild
