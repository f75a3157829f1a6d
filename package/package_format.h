// The update package file format: one definition shared by the reader and the tools.
//
//   offset 0   36 bytes  header body (not interpreted)
//   offset 36   4 bytes  extension length L (int32, little-endian)
//   offset 40   L bytes  extension block
//   then sections, back to back, up to the end of the file:
//     tag (4 bytes) | version (int32 LE) | size (int32 LE) | size bytes of data
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/byte_order.h"

namespace pkgfmt {

#pragma pack(push, 1)
struct Header {
    uint8_t body[36];
    Le32 extensionLength;
};
struct SectionHead {
    char tag[4];
    Le32 version;
    Le32 size;
};
#pragma pack(pop)

static_assert(sizeof(Header) == 40, "package header is 40 bytes");
static_assert(offsetof(Header, extensionLength) == 36, "extension length at byte 36");
static_assert(sizeof(SectionHead) == 12, "section head is 12 bytes");
static_assert(offsetof(SectionHead, version) == 4, "section version at byte 4");
static_assert(offsetof(SectionHead, size) == 8, "section size at byte 8");

// Packages stay below 2 GiB: offsets and sizes are signed 32-bit.
constexpr int64_t kMaxPackageSize = 0x7FFFFFFF;

// A signed package whose images are stored block by block (compressed or left-out blocks, see
// package/signature.h) has no section heads: right after its extension block stands this head,
// a main file system's tag with a negative size, which every reader that does not know the
// layout refuses as damaged before it could take stored bytes for an image.
constexpr char kStoredGuardTag[4] = {'f', 's', 'B', 'K'};
constexpr int32_t kStoredGuardVersion = 3;
constexpr int32_t kStoredGuardSize = -1;

}  // namespace pkgfmt
