// What the signature module's files share; not part of its surface (package/signature.h).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "package/signature.h"
#include "package/update_package.h"
#include "platform/printable.h"

namespace pkgsig {
namespace detail {

constexpr int64_t kHeaderSize = sizeof(pkgfmt::Header);
constexpr int64_t kHeadSize = sizeof(pkgfmt::SectionHead);

// The tag as text for a reason line: up to the first zero byte, control bytes as '?'.
constexpr unsigned kReasonTag = plat::kStopAtZero | plat::kQuestionMarks;

// Sets info->reason and returns code.
int Refuse(SignatureInfo* info, int code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

bool ReadAt(FILE* stream, int64_t at, void* out, size_t length);
// The length of the file behind `stream`, -1 when it cannot be taken.
int64_t FileLength(FILE* stream);

// The section table as the package reader walks it, as manifest entries without digests.
struct Walked {
    int32_t count = 0;
    bool tooMany = false;
    ManifestEntry sections[kMaxSections];
};
// Walks the table of the package in `stream` quietly; false with the reader's damage line
// in `damage` (at least 200 bytes) when the package is damaged.
bool WalkSections(FILE* stream, Walked* walked, char* damage, size_t damageSize);

// A plain package about to be signed, in either form: what signing it starts from.
struct Unsigned {
    int64_t fileLength = 0;
    pkgfmt::Header header{};   // zeros for an empty file
    int32_t oldExtension = 0;  // the earlier signature block's length, replaced by the new one
    std::unique_ptr<Walked> walked;
};
// Checks the signing's settings (the block size, the medium files) and reads the package in
// `stream`: its length, header and section table; an extension block other than an earlier
// signature is refused, since its bytes would be lost. false with the reason in *error.
bool ReadUnsigned(FILE* stream, const std::vector<MediumFileEntry>& mediumFiles, uint32_t blockSize,
                  Unsigned* out, std::string* error);

}  // namespace detail
}  // namespace pkgsig
