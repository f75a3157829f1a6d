// Encoder of update packages: builds the bytes of a package in memory and writes nothing.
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

// The same bytes as a string (for WriteHostFile and friends).
inline std::string ToString(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace pkgbuild
