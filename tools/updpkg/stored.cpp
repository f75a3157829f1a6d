// Packages stored block by block, for the verbs: the --compress option, storing a package
// into a file, and counting how each section's blocks are stored.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "package/block_codec.h"
#include "package/signature.h"
#include "platform/results.h"
#include "tools/updpkg/updpkg.h"

namespace updpkg {

// Sums every field of StoredCounts, so a field added to the struct must be added here too, or the
// package totals silently miss it.
void StoredCounts::Add(const StoredCounts& o) {
    blocks += o.blocks;
    raw += o.raw;
    rawBytes += o.rawBytes;
    frames += o.frames;
    frameBytes += o.frameBytes;
    frameImageBytes += o.frameImageBytes;
    leftOut += o.leftOut;
    leftOutBytes += o.leftOutBytes;
    sourced += o.sourced;
    imageBytes += o.imageBytes;
}

// Works from the signature block alone and reads no package bytes; `entry` must be a section of
// the same `info`.
StoredCounts CountStored(const pkgsig::SignatureInfo& info, const pkgsig::ManifestEntry* entry) {
    StoredCounts c;
    const int64_t size = entry->size.i32();
    c.imageBytes = size;
    c.blocks = pkgsig::BlockCount(size, info.blockSize);
    std::vector<pkgsig::SourceRange> ranges;
    for (int64_t b = 0; b < c.blocks; ++b) {
        // Counted apart from the switch below: a block with sources is tallied here and again by
        // how it is stored, so the figures overlap.
        if (pkgsig::BlockSources(info, entry, b, &ranges) && !ranges.empty()) c.sourced += 1;
        uint32_t stored = 0;
        int64_t at = 0;
        // A block without a stored place still counts in `blocks`, so raw, frames and left out
        // together can come to less than `blocks`.
        if (!pkgsig::StoredBlock(info, entry, b, &stored, &at)) continue;
        // The last block can be shorter than the block size, and its kind is judged by its own
        // length: 150000 image bytes in blocks of 65536 end with one of 18928.
        const int64_t length = pkgsig::BlockLengthAt(info, size, b);
        switch (pkgblk::KindOf(stored, uint32_t(length))) {
            case pkgblk::Stored::kLeftOut:
                c.leftOut += 1;
                c.leftOutBytes += length;
                break;
            case pkgblk::Stored::kRaw:
                c.raw += 1;
                c.rawBytes += length;
                break;
            case pkgblk::Stored::kFrame:
                c.frames += 1;
                // Both sizes are kept: the frame's own bytes go into StoredBytes(), the image
                // bytes it expands to do not.
                c.frameBytes += stored;
                c.frameImageBytes += length;
                break;
        }
    }
    return c;
}

StoredCounts CountStored(const pkgsig::SignatureInfo& info) {
    StoredCounts all;
    for (int32_t i = 0; i < info.sectionCount; ++i) all.Add(CountStored(info, &info.sections[i]));
    return all;
}

std::string RatioText(int64_t stored, int64_t image) {
    if (image <= 0) return "-";
    // Three decimals, six for the small ratios of deltas.
    const double ratio = double(stored) / double(image);
    char text[32];
    // 4096 of 1048576 bytes gives 0.003906, which three decimals would show as 0.004; an exact
    // zero keeps the short form, 0.000.
    std::snprintf(text, sizeof text, ratio >= 0.01 || ratio == 0 ? "%.3f" : "%.6f", ratio);
    return text;
}

std::string StoredSummary(const StoredCounts& c) {
    std::string s = "images in " + std::to_string(c.StoredBytes()) + " of " +
                    std::to_string(c.imageBytes) + " bytes (ratio " +
                    RatioText(c.StoredBytes(), c.imageBytes) + "): " + std::to_string(c.frames) +
                    " block" + (c.frames == 1 ? "" : "s") + " compressed, " +
                    std::to_string(c.raw) + " raw";
    if (c.leftOut > 0) s += ", " + std::to_string(c.leftOut) + " left out";
    if (c.sourced > 0) s += ", " + std::to_string(c.sourced) + " made from the device's bytes";
    return s;
}

bool TakeCompress(const char* arg, const char* verb, int* level) {
    const char flag[] = "--compress";
    if (std::strncmp(arg, flag, sizeof flag - 1) != 0) return false;
    const char* rest = arg + sizeof flag - 1;
    if (*rest == '\0') {
        *level = pkgsig::StoreOptions().level;
        return true;
    }
    // A longer option that merely begins the same way, such as --compressed, is left for other
    // parsers.
    if (*rest != '=') return false;
    const std::string text = rest + 1;
    // Two characters are enough for the highest level, 19; "05" passes as 5, while "007" is
    // refused for its length.
    bool ok = !text.empty() && text.size() <= 2;
    int v = 0;
    for (char ch : text) {
        ok = ok && ch >= '0' && ch <= '9';
        v = v * 10 + (ch - '0');
    }
    if (!ok || v < kMinCompressLevel || v > kMaxCompressLevel)
        throw UsageError(std::string(verb) + ": bad --compress level '" + text +
                         "' (a zstd level from " + std::to_string(kMinCompressLevel) + " to " +
                         std::to_string(kMaxCompressLevel) + ")");
    *level = v;
    return true;
}

void RefuseStoredInput(const std::string& path, const std::string& what) {
    const Walk walk = ReadPackage(path);
    if (walk.reader->IsStoredAsBlocks())
        throw InputError(what + " " + path +
                         ": its images are stored block by block already (use the package they "
                         "were made from)");
}

void StoreInto(FILE* in, const std::string& output, const SignOptions& options, Signer& signer,
               const pkgsig::StoreOptions& store,
               const std::vector<pkgsig::MediumFileEntry>& medium, uint32_t blockSize,
               uint32_t level, const std::string& failure) {
    std::string error;
    // Always throws, so the code after a failed StorePackage never runs. The signer's own reason
    // wins over the general one, as it says more, for example that a detached signature does not
    // match.
    auto refuse = [&](const std::string& why) {
        throw InputError(failure + ": " + (signer.Error().empty() ? why : signer.Error()));
    };
    if (!options.toSign.empty()) {
        // Step 1: the stored blocks are made only for their lengths, which the bytes to sign
        // hold; step 2 makes them again the same way (the compressor is deterministic).
        File sink(std::fopen("/dev/null", "wb"));
        if (!sink) throw InputError(ErrnoText("cannot write", "/dev/null"));
        if (!pkgsig::StorePackage(in, sink.get(), signer, store, &error, medium, blockSize, level))
            refuse(error);
        // Signed() holds the block's bytes because StorePackage has called Sign() by now; `output`
        // is not touched in this step.
        const std::vector<uint8_t>& bytes = signer.Signed();
        WriteAtomically(options.toSign, bytes.data(), bytes.size());
        return;
    }
    // Step 2 must get the same input, store options, medium files, block size and level as step 1,
    // or the detached signature no longer matches and the signer refuses.
    WriteThroughTemp(output, [&](FILE* out) {
        if (!pkgsig::StorePackage(in, out, signer, store, &error, medium, blockSize, level))
            refuse(error);
        // Failures leave by exception, which also removes the temporary file, so false is never
        // returned here.
        return true;
    });
}

}  // namespace updpkg
