// What the signature module's files share; not part of its surface (package/signature.h).
#pragma once

#include <cstdint>
#include <cstdio>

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

}  // namespace detail
}  // namespace pkgsig
