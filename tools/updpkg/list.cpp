// updpkg list: shows a package's sections and the updater's verdict.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "package/module_kind.h"
#include "package/package_builder.h"
#include "package/package_format.h"
#include "package/signature.h"
#include "package/update_package.h"
#include "platform/results.h"
#include "storage/builtin_info.h"
#include "tools/updpkg/updpkg.h"

namespace updpkg {
namespace {

// Reads one package and prints its sections and the updater's verdict, as a table or as JSON. List
// takes the entries the reader walked or, for a package stored in blocks, entries rebuilt from its
// signature block, and Rows turns either kind into the rows that both outputs print. The rows hold
// pointers into the entry vector, so that vector has to outlive them. The exit status follows
// damage alone: an image too large for its region is reported, but still ends with 0.
const char kListUsage[] =
    "usage: updpkg list PACKAGE [--json]\n"
    "Shows the extension length and every section in file order (tag, module kind, version,\n"
    "size, data offset), marks sections replaced by a later one of the same kind and bytes\n"
    "read as filler, and ends with the updater's verdict. Exit status 1 when the package is\n"
    "damaged. A signed package shows its signing key's id and its rollback level (checked\n"
    "by 'updpkg verify'). A package stored block by block (updpkg build --compress, updpkg\n"
    "delta) shows its sections from its signature block, and per section how many blocks are\n"
    "stored raw, compressed and left out, their bytes, and the ratio of stored to image bytes.\n"
    "An image larger than its region is marked, and a last line says the updater refuses\n"
    "the package for it.\n"
    "  --json   the same facts as JSON\n";

// What the extension block says of a signature: null for none, the key id, the count of
// sections named and the rollback level, or why the block is malformed.
Json SignatureOf(const std::string& path) {
    File f = OpenForReading(path);
    pkgsig::SignatureInfo info;
    const int rc = pkgsig::ReadSignatureBlock(f.get(), &info);
    // This becomes a JSON null, which PrintSignature tests for and the JSON output passes on as it
    // is.
    if (rc == res::kUnsigned) return nullptr;
    Json j;
    // A result holds either key_id with its companions or malformed, never both. PrintSignature
    // chooses its line by the presence of key_id, so the two sets have to stay apart.
    if (rc == res::kOk) {
        j["key_id"] = KeyIdText(info.keyId);
        j["sections_named"] = info.sectionCount;
        j["level"] = info.level;
        j["format"] = info.formatVersion;
    } else {
        j["malformed"] = JsonText(info.reason);
    }
    return j;
}

// One line for a package whose extension block holds a signature block; none otherwise.
void PrintSignature(const Json& signature) {
    if (signature.is_null()) return;
    if (signature.contains("key_id")) {
        const int n = signature["sections_named"];
        const unsigned level = signature["level"];
        const unsigned format = signature["format"];
        std::printf(
            "signed by key %s, %d section%s named, rollback level %u%s (not checked here: "
            "updpkg verify)\n",
            signature["key_id"].get<std::string>().c_str(), n, n == 1 ? "" : "s", level,
            format == pkgsig::kOldFormatVersion ? " (format 2, before levels)" : "");
    } else {
        std::printf("malformed signature block: %s\n",
                    signature["malformed"].get<std::string>().c_str());
    }
}

// The rows of the table: sections, and runs of filler as one row each.
struct Row {
    // Points into the vector given to Rows and owns nothing. It goes stale if that vector is
    // destroyed or grows.
    const UpdatePackageInfoGetter::TableEntry* entry;  // the section, or the filler's first
    int64_t fillerLength;                              // 0 for a section
    std::string note;
};

// Needs an entry with a kind of 0 or more, since the kind is cast straight to ModuleKind. Filler
// carries a negative kind and must be kept out by the caller.
uint64_t Room(const UpdatePackageInfoGetter::TableEntry& e) {
    return BuiltinInfoGetter::RegionOf(static_cast<ModuleKind>(e.kind)).room;
}

// The image the updater would write is larger than its region: it refuses the package.
bool TooLarge(const UpdatePackageInfoGetter::TableEntry& e) {
    // The order of the tests matters: the kind is checked before Room uses it, and the size before
    // the cast, which would turn a negative size into a huge unsigned one. An image exactly as
    // large as its region fits.
    return e.kind >= 0 && e.size > 0 && uint64_t(e.size) > Room(e);
}

// The updater's refusal of the first section too large for its region, or "".
std::string TooLargeVerdict(const std::vector<Row>& rows) {
    for (const Row& r : rows) {
        // The note decides as well as the size: an oversized section that a later one replaces
        // carries the "replaced" note and does not count. The comparison takes the first six
        // characters of the note written in Rows, so the two texts have to change together.
        if (r.fillerLength > 0 || !TooLarge(*r.entry) || r.note.compare(0, 6, "larger") != 0)
            continue;
        return "the updater refuses it (" + std::to_string(res::kImageTooLarge) +
               "): " + kModuleKinds[r.entry->kind].tag + " is " + std::to_string(r.entry->size) +
               " bytes, its region holds " + std::to_string(Room(*r.entry));
    }
    return "";
}

// Builds the rows in file order. A section gets at most one note, and the first that applies wins:
// replaced, then size 0, then too large. An empty section followed by another of its kind is
// therefore shown as replaced.
std::vector<Row> Rows(const std::vector<UpdatePackageInfoGetter::TableEntry>& e) {
    std::vector<Row> rows;
    for (size_t i = 0; i < e.size(); ++i) {
        if (e[i].kind < 0) {
            // One row for a run of filler (zero padding is read four bytes at a time).
            size_t j = i;
            while (j + 1 < e.size() && e[j + 1].kind < 0) ++j;
            // The length runs from the first entry's position to the end of the last one's four
            // bytes. Entries at 100, 104 and 108 give 108 + 4 - 100 = 12.
            rows.push_back({&e[i], e[j].at + 4 - e[i].at, ""});
            // Moves to the last entry of the run, so that the loop's own increment lands on the
            // entry after it.
            i = j;
            continue;
        }
        std::string note;
        // Looks only at later entries and stops at the first of the same kind, so just the last
        // section of a kind escapes this note.
        for (size_t j = i + 1; j < e.size() && note.empty(); ++j) {
            if (e[j].kind == e[i].kind) note = "replaced by a later section of this kind";
        }
        if (note.empty() && e[i].size == 0) note = "size 0: the updater treats it as absent";
        if (note.empty() && TooLarge(e[i]))
            note = "larger than its region of " + std::to_string(Room(e[i])) +
                   " bytes: the updater refuses the package (" +
                   std::to_string(res::kImageTooLarge) + ")";
        // A filler length of 0 is what marks the row as a section for the code that prints it.
        rows.push_back({&e[i], 0, note});
    }
    return rows;
}

// A stored package's sections as the table would show them: its manifest, in file order.
std::vector<UpdatePackageInfoGetter::TableEntry> ManifestEntries(
    const pkgsig::SignatureInfo& info) {
    std::vector<UpdatePackageInfoGetter::TableEntry> entries;
    for (int32_t i = 0; i < info.sectionCount; ++i) {
        const pkgsig::ManifestEntry& m = info.sections[i];
        UpdatePackageInfoGetter::TableEntry e;
        // Zeroes the whole entry first, so that a field not set below does not hold stray bytes.
        std::memset(&e, 0, sizeof e);
        // A stored package has no section table in the file to point at, so the position is the
        // data offset, the same value as the offset field below.
        e.at = m.dataOffset.i32();
        std::memcpy(e.tag, m.tag, sizeof e.tag);
        ModuleKind kind;
        e.kind = pkgsig::KindOfTag(m.tag, &kind) ? static_cast<int>(kind) : -1;
        e.version = m.version.i32();
        e.size = m.size.i32();
        e.offset = m.dataOffset.i32();
        entries.push_back(e);
    }
    return entries;
}

// Serves both the whole package and a single section. The ratio is stored bytes over image bytes,
// so 300 stored for an image of 1200 gives 0.25. With no image bytes it is null, which avoids
// dividing by zero.
Json StoredJson(const StoredCounts& c) {
    Json j;
    j["blocks"] = c.blocks;
    j["raw"] = {{"blocks", c.raw}, {"bytes", c.rawBytes}};
    j["compressed"] = {
        {"blocks", c.frames}, {"bytes", c.frameBytes}, {"image_bytes", c.frameImageBytes}};
    j["left_out"] = {{"blocks", c.leftOut}, {"bytes", c.leftOutBytes}};
    j["from_device"] = c.sourced;
    j["stored_bytes"] = c.StoredBytes();
    j["image_bytes"] = c.imageBytes;
    j["ratio"] =
        c.imageBytes > 0 ? Json(double(c.StoredBytes()) / double(c.imageBytes)) : Json(nullptr);
    return j;
}

// "N (BYTES)", as the stored table shows a count and its bytes.
std::string CountAndBytes(int64_t count, int64_t bytes) {
    return std::to_string(count) + " (" + std::to_string(bytes) + ")";
}

// Shared by the JSON and the plain output. The code is typed into the text, unlike kImageTooLarge
// in the other refusal, so it has to be kept in step by hand.
const char kWithoutKeys[] =
    "an updater without keys refuses it (-32): its images are stored as compressed or left-out "
    "blocks, which only an updater with keys installs";

// Whether the reader got past the header and the extension block, by the same rules:
// a whole header and an extension length that fits the rest of the file.
bool HeaderAccepted(const std::string& path) {
    File f = OpenForReading(path);
    pkgfmt::Header header;
    // With an item size of 1, fread returns the number of bytes read, so an empty file or one cut
    // off inside the header fails here before any field is used.
    if (std::fread(&header, 1, sizeof header, f.get()) != sizeof header) return false;
    const int64_t size = SizeOnDisk(path);
    const int32_t length = header.extensionLength.i32();
    // A negative file size skips the upper limit and leaves only the sign check. The cast keeps
    // the subtraction signed. An extension that ends exactly at the end of the file is accepted.
    return length >= 0 && (size < 0 || length <= size - int64_t(sizeof header));
}

}  // namespace

// Receives only the arguments after the verb, so argv[0] is already the first of them. Returns the
// exit status and throws UsageError for a bad command line.
int List(int argc, char** argv) {
    std::string path;
    bool json = false;
    for (int i = 0; i < argc; ++i) {
        // Help ends the call as soon as it is met, but a bad argument standing before it throws
        // first.
        if (IsHelp(argv[i])) {
            std::fputs(kListUsage, stdout);
            return 0;
        } else if (std::strcmp(argv[i], "--json") == 0) {
            json = true;
            continue;
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            // A lone "-" is not taken for an option and goes on to be used as the package path.
            throw UsageError(std::string("list: unknown option ") + argv[i]);
        } else if (!path.empty()) {
            throw UsageError(std::string("list: unexpected argument ") + Quoted(argv[i]));
        }
        path = argv[i];
    }
    // An empty argument leaves the path empty too, so it also ends here.
    if (path.empty()) throw UsageError("list: missing PACKAGE");

    // Has to live until the end of the function, since the rows may point into walk.entries and
    // the reader is asked again when printing.
    const Walk walk = ReadPackage(path);
    // A package stored block by block: the reader stops at the guard, and the signature
    // block says what is where.
    pkgsig::SignatureInfo info;
    // The layout is read only if the reader recognised block storage. Use info only where stored
    // is true.
    const bool stored = walk.reader->IsStoredAsBlocks() && ReadStoredLayout(path, &info);
    // The reader alone does not call a stored package intact, because it stops at the guard. A
    // layout that could be read counts instead.
    const bool intact = walk.reader->IsIntact() || stored;
    // Nothing of the file reads as a package: one verdict, no empty table.
    const bool nothing = !intact && !HeaderAccepted(path);
    // Not const, because the plain output may cut a prefix off it.
    std::string damage = intact ? "" : walk.reader->GetDamage();
    const Json signature = nothing ? Json(nullptr) : SignatureOf(path);
    // Kept as a named vector because the rows point into it and countsOf measures positions from
    // its start.
    const std::vector<UpdatePackageInfoGetter::TableEntry> manifest =
        stored ? ManifestEntries(info) : std::vector<UpdatePackageInfoGetter::TableEntry>();
    // Rows must get manifest or walk.entries itself, not a temporary copy, or its pointers would
    // dangle. Both choices are const and of one type, so the conditional expression passes on the
    // original.
    const std::vector<Row> rows =
        nothing ? std::vector<Row>() : Rows(stored ? manifest : walk.entries);
    const StoredCounts all = stored ? CountStored(info) : StoredCounts();
    // Looked for only in an intact package; a damaged one reports its damage instead.
    const std::string refusal = intact ? TooLargeVerdict(rows) : "";
    // The counts of a row's section: its manifest entry, in the same order.
    auto countsOf = [&](const Row& r) {
        // The pointer's distance from the start of manifest is the section's index: a row pointing
        // at manifest[2] reads info.sections[2]. This holds only when stored is true, since
        // otherwise the rows point into walk.entries.
        return CountStored(info, &info.sections[r.entry - manifest.data()]);
    };
    if (json) {
        Json d;
        d["package"] = JsonText(path);
        d["bytes"] = walk.fileSize;
        d["extension_length"] = nothing ? Json(nullptr) : Json(walk.reader->GetExtensionLength());
        d["signature"] = signature;
        Json storedJson = nullptr;
        if (stored) {
            storedJson = StoredJson(all);
            storedJson["block_size"] = info.blockSize;
            // Either sign is enough: blocks left out, or blocks made from bytes the device holds.
            storedJson["delta"] = pkgsig::LeavesBlocksOut(info) || pkgsig::HasSources(info);
            storedJson["without_keys"] = kWithoutKeys;
        }
        d["stored"] = storedJson;
        Json sections = Json::array();
        for (const Row& r : rows) {
            Json row;
            if (r.fillerLength > 0) {
                row["tag"] = nullptr;
                row["kind"] = "filler";
                row["version"] = nullptr;
                row["size"] = r.fillerLength;
                // Filler has no data offset, so this is where the run begins, while a section
                // below reports where its data begins.
                row["offset"] = r.entry->at;
            } else {
                row["tag"] = JsonText(ShownTag(r.entry->tag));
                // The kind indexes the table directly, which is possible only because filler rows,
                // with their negative kind, took the other branch.
                row["kind"] = kModuleKinds[r.entry->kind].tag;
                row["version"] = r.entry->version;
                row["size"] = r.entry->size;
                row["offset"] = r.entry->offset;
            }
            row["note"] = r.note.empty() ? Json(nullptr) : Json(r.note);
            row["stored"] = stored ? StoredJson(countsOf(r)) : Json(nullptr);
            sections.push_back(row);
        }
        d["sections"] = sections;
        // An oversized image does not change this value. In the JSON it shows only in the note of
        // its section.
        d["intact"] = intact;
        d["damage"] = JsonText(damage);
        PrintJson(d, {"sections"});
        return intact ? 0 : 1;
    }
    if (nothing) {
        // The line printed below already says the package is damaged, so "damaged package: X" is
        // cut down to X. A text without the prefix is left as it is.
        const std::string prefix = "damaged package: ";
        if (damage.compare(0, prefix.size(), prefix) == 0) damage.erase(0, prefix.size());
        std::printf("package %s: %" PRId64 " bytes, damaged or not a package: %s\n", path.c_str(),
                    walk.fileSize, damage.c_str());
        return 1;
    }
    std::printf("package %s: %" PRId64 " bytes, extension length %d\n", path.c_str(), walk.fileSize,
                walk.reader->GetExtensionLength());
    PrintSignature(signature);
    // The widths here are repeated in the two row formats below, and all three have to change
    // together.
    std::printf("%-8s %-5s %11s %11s %11s  %s\n", "tag", "kind", "version", "size", "offset",
                "note");
    for (const Row& r : rows) {
        const UpdatePackageInfoGetter::TableEntry& e = *r.entry;
        if (r.fillerLength > 0) {
            // The run's length goes into the size column and its start into the note, since the
            // offset column stands for section data.
            std::printf("%-8s %-5s %11s %11" PRId64 " %11s  filler from offset %" PRId64
                        ": matches no tag, read 4 bytes at a time\n",
                        "-", "-", "-", r.fillerLength, "-", e.at);
            continue;
        }
        // The two spaces before the note are printed only with a note, so other rows do not end in
        // blanks.
        std::printf("%-8s %-5s %11d %11d %11d%s%s\n", ShownTag(e.tag).c_str(),
                    kModuleKinds[e.kind].tag, e.version, e.size, e.offset,
                    r.note.empty() ? "" : "  ", r.note.c_str());
    }
    if (stored) {
        std::printf("stored in blocks of %u bytes:\n", info.blockSize);
        std::printf("%-8s %-5s %7s %18s %20s %18s %8s\n", "tag", "kind", "blocks", "raw (bytes)",
                    "compressed (bytes)", "left out (bytes)", "ratio");
        for (const Row& r : rows) {
            const StoredCounts c = countsOf(r);
            std::printf("%-8s %-5s %7" PRId64 " %18s %20s %18s %8s\n",
                        ShownTag(r.entry->tag).c_str(), kModuleKinds[r.entry->kind].tag, c.blocks,
                        CountAndBytes(c.raw, c.rawBytes).c_str(),
                        CountAndBytes(c.frames, c.frameBytes).c_str(),
                        CountAndBytes(c.leftOut, c.leftOutBytes).c_str(),
                        RatioText(c.StoredBytes(), c.imageBytes).c_str());
        }
        std::printf("%s\n", StoredSummary(all).c_str());
        // Tested first because a package with sources may leave blocks out as well, and this line
        // gives both counts. In the other order such a package would get the shorter text.
        if (pkgsig::HasSources(info))
            std::printf(
                "package intact, a delta package: an updater with keys installs it only on a "
                "device that holds the images it was made from (%" PRId64
                " left-out blocks, %" PRId64 " made from the device's bytes)\n",
                all.leftOut, all.sourced);
        else if (pkgsig::LeavesBlocksOut(info))
            std::printf(
                "package intact, a delta package: an updater with keys installs it only on a "
                "device that holds its %" PRId64 " left-out blocks\n",
                all.leftOut);
        else
            std::puts("package intact, stored block by block");
        // Printed for every stored package, whichever of the three lines came before it.
        std::puts(kWithoutKeys);
        if (!refusal.empty()) std::puts(refusal.c_str());
        return 0;
    }
    if (intact) {
        std::puts("package intact");
        if (!refusal.empty()) std::puts(refusal.c_str());
        return 0;
    }
    // Reached only by a damaged package whose header was accepted, so its table has already been
    // printed above this line.
    std::puts(damage.c_str());
    return 1;
}

}  // namespace updpkg
