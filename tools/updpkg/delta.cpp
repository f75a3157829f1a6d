// updpkg delta: a package of NEW's whole signed block list whose blocks are made from the
// bytes the device holds when it holds OLD: left out where OLD holds a block at its place, else
// a frame against OLD's bytes wherever they lie, in an order that lets the device write them
// in place. When OLD's images cannot be had (OLD a delta itself), only the blocks OLD holds at
// the same index are left out.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "package/block_codec.h"
#include "package/module_kind.h"
#include "package/signature.h"
#include "platform/results.h"
#include "tools/updpkg/delta_match.h"
#include "tools/updpkg/updpkg.h"

namespace updpkg {
namespace {

// Builds a delta package, or the bytes to sign for it, from the paths of OLD and NEW. Delta()
// parses the options, then BaseDigests fills the store's base digests and may replace the block
// size with OLD's, so it has to run before that size decides anything else. At the standard size
// ReadOldImages gets OLD's images into a mapping and MatcherPlanner plans each section against
// them; at another size, or when OldImages::cannot is set, the store gets the digests and no
// planner. StoreInto then does the writing, calling back into the planner and readBase, so the
// locals of Delta() that these refer to have to live until it returns.
const char kDeltaUsage[] =
    "usage: updpkg delta --from OLD.pkg NEW.pkg -o DELTA.pkg --key KEY [--level N]\n"
    "                    [--medium [NAME=]FILE ...] [--compress=LEVEL] [--block-size B]\n"
    "       updpkg delta --from OLD.pkg NEW.pkg --key NAME.pub --to-sign FILE [--level N]\n"
    "                    [--medium [NAME=]FILE ...] [--compress=LEVEL] [--block-size B]\n"
    "       updpkg delta --from OLD.pkg NEW.pkg -o DELTA.pkg --key NAME.pub --signature FILE\n"
    "                    [--level N] [--medium [NAME=]FILE ...] [--compress=LEVEL]\n"
    "                    [--block-size B]\n"
    "Writes a delta package: NEW's images signed block by block, each block that OLD holds\n"
    "at the same place with the same bytes left out, the others made from OLD's bytes\n"
    "wherever they lie (one zstd frame against them, in an order the device can write in\n"
    "place), or stored alone. A device that holds OLD's images takes it on an updater with\n"
    "keys; one that does not is refused before anything is written. When OLD is a delta\n"
    "itself (its images cannot be rebuilt), or the block size is not 262144, only the blocks\n"
    "OLD holds at the same place are left out.\n"
    "  --from OLD.pkg     the package the device holds: plain, signed, or stored block by\n"
    "                     block (then its block size is the delta's)\n"
    "  -o, --output DELTA.pkg  the delta package (replaced atomically)\n"
    "  --key KEY          the signing key, as in 'updpkg sign' (also --pkcs11-module,\n"
    "                     --pin-env)\n"
    "  --to-sign FILE     step 1 of the two steps, as in 'updpkg sign': write the bytes to\n"
    "                     sign to FILE; no package is written (no -o)\n"
    "  --signature FILE   step 2: the detached signature of those bytes; -o DELTA.pkg\n"
    "  --level N          the rollback level (default 0), as in 'updpkg sign'\n"
    "  --medium [NAME=]FILE  a waveform file of the update medium, as in 'updpkg sign'\n"
    "  --compress=LEVEL   the zstd level of the stored blocks (1 to 19; default 19 for\n"
    "                     blocks made from OLD's bytes, else 3)\n"
    "  --block-size B     the digest block size: a power of two from 65536 to 262144\n"
    "                     (default: OLD's when it is stored block by block, else 262144)\n"
    "Both steps take the same OLD, NEW and options. A kind that OLD lacks is stored whole.\n";

// The block digests of an image of `size` bytes at `offset` of `f`, in blocks of `blockSize`.
std::vector<uint8_t> DigestsOfImage(FILE* f, const std::string& path, int64_t offset, int64_t size,
                                    uint32_t blockSize) {
    std::vector<uint8_t> digests;
    std::vector<uint8_t> block(blockSize);
    if (fseeko(f, off_t(offset), SEEK_SET) != 0) throw InputError(ErrnoText("cannot read", path));
    for (int64_t done = 0; done < size;) {
        // The last block may be short and is digested at its own length, without padding: 600000
        // bytes in blocks of 262144 are read as 262144, 262144 and 75712.
        const size_t n = size_t(size - done < int64_t(blockSize) ? size - done : blockSize);
        uint8_t d[pkgsig::kDigestSize];
        if (std::fread(block.data(), 1, n, f) != n)
            throw InputError(ErrnoText("cannot read", path));
        if (!pkgsig::DigestOf(block.data(), n, d)) throw InputError("a digest cannot be made");
        // The digests lie end to end, so that of block b starts at b * kDigestSize. An image of
        // size 0 gives an empty vector.
        digests.insert(digests.end(), d, d + sizeof d);
        done += int64_t(n);
    }
    return digests;
}

// What the device holds when it holds OLD: per kind the block digests of the image the updater
// would have written from OLD (the last section of the kind).
void BaseDigests(const std::string& path, uint32_t* blockSize, bool blockSizeGiven,
                 pkgsig::StoreOptions* store, Progress* progress) {
    pkgsig::SignatureInfo info;
    {
        // A signature block that is there but malformed says nothing one can trust of the
        // images: refused, as the updater refuses such a package.
        File f = OpenForReading(path);
        // Only this result ends the run. Any other is passed over here, since the two ways of
        // reading OLD below decide for themselves what it is.
        if (pkgsig::ReadSignatureBlock(f.get(), &info) == res::kBadSignatureBlock)
            throw InputError(path + ": malformed signature block: " + info.reason);
        // The same object is filled again by ReadStoredLayout, so what the first read left in it
        // is dropped.
        info.Reset();
    }
    if (ReadStoredLayout(path, &info)) {
        // The digests taken below are one per block of OLD's own size and cannot be compared with
        // digests of blocks cut at another. The check needs blockSizeGiven because *blockSize
        // otherwise holds just the default, which OLD's size may replace.
        if (blockSizeGiven && info.blockSize != *blockSize)
            throw InputError(path + " is stored in blocks of " + std::to_string(info.blockSize) +
                             " bytes: a delta from it takes --block-size " +
                             std::to_string(info.blockSize));
        *blockSize = info.blockSize;
        for (int32_t i = 0; i < info.sectionCount; ++i) {
            const pkgsig::ManifestEntry* e = &info.sections[i];
            ModuleKind kind;
            if (!pkgsig::KindOfTag(e->tag, &kind)) continue;
            std::vector<uint8_t>& digests = store->baseDigests[static_cast<int>(kind)];
            // Sections are visited in order, so a later one of the same kind throws away the
            // digests of an earlier one and the last stands.
            digests.clear();
            for (int64_t b = 0; b < pkgsig::BlockCount(e->size.i32(), info.blockSize); ++b) {
                // The digests come from the manifest, so no image is read or expanded on this
                // path.
                const uint8_t* d = pkgsig::BlockDigest(info, e, b);
                digests.insert(digests.end(), d, d + pkgsig::kDigestSize);
            }
        }
        return;
    }
    const Walk walk = ReadPackage(path);
    if (!walk.reader->IsIntact()) throw InputError(path + ": " + walk.reader->GetDamage());
    File f = OpenCounted(path, progress);
    for (int k = 0; k < kModuleKindCount; ++k) {
        const UpdatePackageInfoGetter::Package& p = walk.reader->GetPackage(ModuleKind(k));
        // A kind that OLD lacks keeps its empty digest list, so none of its blocks can match.
        if (p.tag[0] == '\0' || p.size <= 0) continue;
        store->baseDigests[k] = DigestsOfImage(f.get(), path, p.offset, p.size, *blockSize);
    }
}

// A file mapped for reading (nothing when it is empty).
class Mapping {
public:
    Mapping() = default;
    // A copy would unmap the same range a second time in its destructor.
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() {
        if (bytes_ != nullptr) munmap(bytes_, size_);
    }
    // Meant to be called once per object: a second call would overwrite bytes_ and lose the first
    // range without unmapping it.
    void Map(int fd, const std::string& path) {
        struct stat st;
        if (fstat(fd, &st) != 0) throw InputError(ErrnoText("cannot read", path));
        size_ = size_t(st.st_size);
        // mmap refuses a length of 0, so an empty file leaves bytes_ null, and the destructor then
        // has nothing to unmap.
        if (size_ == 0) return;
        void* p = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) throw InputError(ErrnoText("cannot map", path));
        bytes_ = static_cast<uint8_t*>(p);
    }
    void Map(const std::string& path) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw InputError(ErrnoText("cannot read", path));
        try {
            Map(fd, path);
        } catch (...) {
            // Map(fd) throws when fstat or mmap fails, and nothing else owns the descriptor.
            close(fd);
            throw;
        }
        // A mapping stays valid after its descriptor is closed.
        close(fd);
    }
    const uint8_t* Bytes() const { return bytes_; }
    size_t Size() const { return size_; }

private:
    uint8_t* bytes_ = nullptr;
    size_t size_ = 0;
};

// OLD's images as the device holds them, mapped: OLD's own file for a package with its images
// as they are, or a temporary file of the images expanded from a stored one.
struct OldImages {
    Mapping file;
    // Kept open as long as the images are needed: readBase in Delta() reads from its descriptor,
    // and a tmpfile is gone once closed.
    File expanded;
    Mapping expandedMap;
    int64_t offset[kModuleKindCount] = {};  // in the mapping, -1: OLD has no such image
    // Means something only where offset is not negative; it stays 0 for a kind that OLD lacks.
    int64_t size[kModuleKindCount] = {};
    bool inExpanded = false;
    std::string cannot;  // why OLD's images cannot be had (a delta), empty when they can
    // Null for a kind that OLD lacks; its size is then 0, so the matcher sees an empty old image.
    const uint8_t* Bytes(int k) const {
        if (offset[k] < 0) return nullptr;
        const Mapping& m = inExpanded ? expandedMap : file;
        return m.Bytes() == nullptr ? nullptr : m.Bytes() + offset[k];
    }
};

// Ends in one of three ways: the offsets point into OLD's own mapped file; they point into a
// temporary file of expanded images and inExpanded is set; or `cannot` is set and the offsets are
// all still -1. Damage and read errors throw instead.
void ReadOldImages(const std::string& path, OldImages* old) {
    // The member initializer leaves the offsets at 0, which would pass for an image at the start
    // of the mapping.
    for (int k = 0; k < kModuleKindCount; ++k) old->offset[k] = -1;
    pkgsig::SignatureInfo info;
    if (!ReadStoredLayout(path, &info)) {
        const Walk walk = ReadPackage(path);
        if (!walk.reader->IsIntact()) throw InputError(path + ": " + walk.reader->GetDamage());
        old->file.Map(path);
        for (int k = 0; k < kModuleKindCount; ++k) {
            const UpdatePackageInfoGetter::Package& p = walk.reader->GetPackage(ModuleKind(k));
            if (p.tag[0] == '\0' || p.size <= 0) continue;
            // The file was parsed through one open and mapped through another, so it may have
            // become shorter in between, and touching a mapped page past its end would kill the
            // process. Both values are widened before the sum so that it cannot overflow a
            // narrower type.
            if (uint64_t(p.offset) + uint64_t(p.size) > old->file.Size())
                throw InputError(path + " changed while read");
            old->offset[k] = p.offset;
            old->size[k] = p.size;
        }
        return;
    }
    // Stored block by block: each kind's last section, every block expanded, unless a block is
    // left out or made from the device's bytes (then OLD is a delta: its images are not in it).
    const pkgsig::ManifestEntry* last[kModuleKindCount] = {};
    for (int32_t i = 0; i < info.sectionCount; ++i) {
        ModuleKind kind;
        if (pkgsig::KindOfTag(info.sections[i].tag, &kind) && info.sections[i].size.i32() > 0)
            last[static_cast<int>(kind)] = &info.sections[i];
    }
    std::vector<pkgsig::SourceRange> ranges;
    for (int k = 0; k < kModuleKindCount; ++k) {
        const pkgsig::ManifestEntry* e = last[k];
        if (e == nullptr) continue;
        // This first pass only looks at the layout. Every block is checked before the temporary
        // file is made, so a delta is recognised without expanding anything.
        for (int64_t b = 0; b < pkgsig::BlockCount(e->size.i32(), info.blockSize); ++b) {
            uint32_t stored = 0;
            int64_t at = 0;
            // A failed lookup is treated like a block with no stored bytes.
            if (!pkgsig::StoredBlock(info, e, b, &stored, &at)) stored = 0;
            // Such a block does have stored bytes, but they expand only together with bytes of the
            // device, which OLD's file does not hold.
            const bool sourced = pkgsig::HasSources(info) &&
                                 pkgsig::BlockSources(info, e, b, &ranges) && !ranges.empty();
            if (stored == 0 || sourced) {
                // Not an error: Delta() goes on without a planner and prints this text as the
                // reason in its note.
                old->cannot = path + " is a delta package (block " + std::to_string(b) + " of " +
                              std::string(KindInfo(ModuleKind(k)).tag) + " is not in it)";
                return;
            }
        }
    }
    old->expanded.reset(std::tmpfile());
    if (!old->expanded) throw InputError("no temporary file for " + path + "'s images");
    File f = OpenForReading(path);
    std::vector<uint8_t> stored(info.blockSize), block(info.blockSize);
    pkgblk::Expander expander;
    int64_t at = 0;
    for (int k = 0; k < kModuleKindCount; ++k) {
        const pkgsig::ManifestEntry* e = last[k];
        if (e == nullptr) continue;
        // The images are laid end to end in the temporary file. With kinds of 600000 and 100000
        // bytes, the first starts at 0 and the second at 600000, whatever their places in OLD.
        old->offset[k] = at;
        old->size[k] = e->size.i32();
        for (int64_t b = 0; b < pkgsig::BlockCount(e->size.i32(), info.blockSize); ++b) {
            uint32_t length = 0;
            int64_t from = 0;
            // The result is not looked at because the first pass has already returned for a block
            // without stored bytes.
            pkgsig::StoredBlock(info, e, b, &length, &from);
            const size_t n = size_t(pkgsig::BlockLengthAt(info, e->size.i32(), b));
            if (fseeko(f.get(), off_t(from), SEEK_SET) != 0 ||
                std::fread(stored.data(), 1, length, f.get()) != length)
                throw InputError(ErrnoText("cannot read", path));
            // Stops the run, since a plan made against wrong old bytes would not rebuild NEW on
            // the device.
            if (!pkgsig::ExpandAsSigned(info, e, b, expander, stored.data(), length, block.data(),
                                        n))
                throw InputError(path + ": block " + std::to_string(b) + " of " +
                                 std::string(KindInfo(ModuleKind(k)).tag) +
                                 " does not expand to its signed bytes: the package is damaged");
            if (std::fwrite(block.data(), 1, n, old->expanded.get()) != n)
                throw InputError("cannot write the temporary file of " + path + "'s images");
            at += int64_t(n);
        }
    }
    // The mapping below and the later pread go through the descriptor and do not see what is still
    // in the stdio buffer. Without the flush, the end of the last image could be missing.
    if (std::fflush(old->expanded.get()) != 0)
        throw InputError("cannot write the temporary file of " + path + "'s images");
    old->expandedMap.Map(fileno(old->expanded.get()), "the temporary file of " + path);
    old->inExpanded = true;
}

// The matcher as the store's planner: NEW's images mapped from its file, each section planned
// against OLD's image of its kind.
class MatcherPlanner : public pkgsig::SourcePlanner {
public:
    // Keeps a reference to `old`, which therefore has to be filled before planning and outlive the
    // planner. NEW is mapped once here and serves every section.
    MatcherPlanner(const std::string& newPath, const OldImages& old, int level)
        : old_(old), level_(level) {
        new_.Map(newPath);
    }
    // The FILE is ignored: the section is read from the mapping at the same offset. A failure is
    // reported through *error and false, not thrown.
    bool PlanSection(ModuleKind kind, FILE*, int64_t offset, int64_t size,
                     pkgsig::SectionSources* plan, std::string* error) override {
        const int k = static_cast<int>(kind);
        // The signs are tested first, as a negative value cast to uint64_t would turn into a huge
        // one and the sum could wrap back into range.
        if (offset < 0 || size < 0 || uint64_t(offset) + uint64_t(size) > new_.Size()) {
            *error = "the new package changed while read";
            return false;
        }
        delta::MatchOptions o;
        // Fixed, not taken from the store, which is why Delta() makes a planner only when the
        // block size equals this one.
        o.block_size = pkgsig::kDigestBlockSize;
        o.level = level_;
        // The images are mapped files: pages a pass in order is done with are dropped, so
        // that what stays resident is what the matcher still reads.
        o.release = [](const uint8_t* p, size_t n) {
            const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
            // Rounds inwards, so a page shared with bytes outside the range stays. With pages of
            // 4096, a range from 100 to 10100 becomes 4096 to 8192, and a range inside one page
            // drops nothing.
            const uintptr_t from = (uintptr_t(p) + page - 1) / page * page;
            const uintptr_t to = (uintptr_t(p) + n) / page * page;
            // Dropping costs only time: the mapping is never written, so a page touched again is
            // read back from the file.
            if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
        };
        const delta::SourcedPlan p = delta::PlanSourced(old_.Bytes(k), size_t(old_.size[k]),
                                                        new_.Bytes() + offset, size_t(size), o);
        // Lists each block of the section once, including those equal to OLD's at their place;
        // these have no ranges and an empty frame.
        plan->order = p.order;
        // One list per block, by block index. An empty list means the block is left out or its
        // frame stands alone.
        plan->ranges.assign(p.sources.size(), {});
        for (size_t b = 0; b < p.sources.size(); ++b)
            for (const delta::SourceRange& r : p.sources[b])
                plan->ranges[b].push_back({r.offset, uint32_t(r.length)});
        plan->frames = p.frames;
        return true;
    }

private:
    const OldImages& old_;
    Mapping new_;
    int level_;
};

}  // namespace

int Delta(int argc, char** argv) {
    std::string from, path, output, blockSizeText;
    SignOptions options;
    std::vector<std::string> mediumArgs;
    uint32_t level = 0;
    bool blockSizeGiven = false;
    bool levelGiven = false;
    pkgsig::StoreOptions store;
    store.delta = true;
    for (int i = 0; i < argc; ++i) {
        std::string value;
        if (IsHelp(argv[i])) {
            std::fputs(kDeltaUsage, stdout);
            return 0;
        } else if (TakeCompress(argv[i], "delta", &store.level)) {
            levelGiven = true;
        } else if (TakeOption(argc, argv, i, nullptr, "--from", &value)) {
            // --from is the one refused when repeated here; a second -o, --level or --block-size
            // replaces the first, and each --medium adds a file.
            if (!from.empty()) throw UsageError("delta: --from given twice");
            from = value;
        } else if (TakeOption(argc, argv, i, nullptr, "--level", &value)) {
            level = ParseLevel(value, "delta");
        } else if (TakeOption(argc, argv, i, "-o", "--output", &value)) {
            output = value;
        } else if (TakeOption(argc, argv, i, nullptr, "--medium", &value)) {
            mediumArgs.push_back(value);
        } else if (TakeOption(argc, argv, i, nullptr, "--block-size", &value)) {
            blockSizeText = value;
            blockSizeGiven = true;
        } else if (TakeSignerOption(argc, argv, i, "delta", &options)) {
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            // A lone "-" does not end up here: it is taken as the path of NEW.
            throw UsageError(std::string("delta: unknown option ") + argv[i]);
        } else if (!path.empty()) {
            throw UsageError(std::string("delta: unexpected argument ") + Quoted(argv[i]));
        } else {
            path = argv[i];
        }
    }
    if (from.empty()) throw UsageError("delta: missing --from OLD.pkg");
    if (path.empty()) throw UsageError("delta: missing NEW.pkg");
    if (options.key.empty()) throw UsageError("delta: missing --key KEY");
    // With the check after it, this leaves exactly one of --to-sign and -o, which the end of the
    // function relies on to choose what it reports.
    if (!options.toSign.empty() && !output.empty())
        throw UsageError("delta: --to-sign writes the bytes to sign, not a package: no -o");
    if (output.empty() && options.toSign.empty()) throw UsageError("delta: missing -o DELTA.pkg");
    uint32_t blockSize = pkgsig::kDigestBlockSize;
    if (blockSizeGiven) blockSize = ParseBlockSize(blockSizeText, "delta");
    const std::vector<MediumArg> medium = ParseMediumArgs(mediumArgs, "delta");

    // The key is opened before the images are read, so a key that cannot be used ends the run
    // before the long work.
    const std::unique_ptr<Signer> signer = OpenSigner(options, "delta");
    const std::vector<pkgsig::MediumFileEntry> mediumFiles = ReadMediumFiles(medium);
    for (const std::string& p : {from, path}) {
        if (SizeOnDisk(p) < 0) throw InputError("cannot read " + p + ": not a regular file");
    }
    // The planner reads NEW's sections straight from its mapped file, which works only when the
    // images lie there as they are.
    RefuseStoredInput(path, "cannot make a delta of");
    // OLD's images are read once for their digests, NEW's once to store them.
    Progress progress("delta", SizeOnDisk(from) + SizeOnDisk(path));
    // May change blockSize to that of a stored OLD, so the test for the planner has to come after
    // it.
    BaseDigests(from, &blockSize, blockSizeGiven, &store, &progress);

    // Blocks made from OLD's bytes need them, and blocks of 262144 bytes; else the blocks OLD
    // holds at the same index are left out, as before.
    OldImages old;
    std::unique_ptr<MatcherPlanner> planner;
    // Doubles as the switch: empty means blocks are planned from OLD's bytes; otherwise it holds
    // the reason why not, for the note at the end.
    std::string sameIndex;
    if (blockSize != pkgsig::kDigestBlockSize) {
        sameIndex = "blocks made from the device's bytes need --block-size " +
                    std::to_string(pkgsig::kDigestBlockSize);
    } else {
        ReadOldImages(from, &old);
        sameIndex = old.cannot;
    }
    // Has to stay open until StoreInto returns, as readBase may read from its descriptor.
    File oldFd = OpenForReading(from);
    if (sameIndex.empty()) {
        // Set before the planner is made, because the planner copies the level and its frames have
        // to be compressed at the one the store uses. Without a planner the store's own default
        // stays.
        if (!levelGiven) store.level = pkgblk::kDefaultLevel;
        planner = std::make_unique<MatcherPlanner>(path, old, store.level);
        store.planner = planner.get();
        for (int k = 0; k < kModuleKindCount; ++k) {
            // An offset of 0 is a valid image, so only a negative one means that OLD lacks the
            // kind.
            store.hasBase[k] = old.offset[k] >= 0;
            store.baseSize[k] = store.hasBase[k] ? uint64_t(old.size[k]) : 0;
        }
        // Read by position, not through the mapping: what the store reads stays out of
        // this process's memory.
        const int fd = old.inExpanded ? fileno(old.expanded.get()) : fileno(oldFd.get());
        // `old` is captured by reference and the descriptor by value; the descriptor has to be of
        // the same file that old.offset counts in.
        store.readBase = [&old, fd](ModuleKind kind, uint64_t at, uint8_t* out, size_t n) {
            const int k = static_cast<int>(kind);
            // Written as a subtraction after `at` is known to be inside, so that at + n cannot
            // overflow. For an image of 1000 bytes, 200 bytes at 900 are refused because only 100
            // are left. Without this check a read could run on into the next image in the file.
            if (old.offset[k] < 0 || at > uint64_t(old.size[k]) || n > uint64_t(old.size[k]) - at)
                return false;
            for (size_t done = 0; done < n;) {
                const ssize_t got =
                    pread(fd, out + done, n - done, off_t(old.offset[k] + int64_t(at + done)));
                // pread may return less than asked, hence the loop; 0 means the file ended early
                // and counts as a failure like an error does.
                if (got <= 0) return false;
                done += size_t(got);
            }
            return true;
        };
    }

    File input = OpenCounted(path, &progress);
    StoreInto(input.get(), output, options, *signer, store, mediumFiles, blockSize, level,
              "cannot make a delta of " + path);
    progress.Done();
    if (!sameIndex.empty())
        std::fprintf(stderr,
                     "updpkg: note: %s: %s leaves out only the blocks %s holds at the same "
                     "place\n",
                     sameIndex.c_str(), output.empty() ? options.toSign.c_str() : output.c_str(),
                     from.c_str());
    const std::string keyId = KeyIdText(pkgsig::KeyIdOf(signer->Key()));
    // Step 1 writes no package, so there is nothing to read back and count.
    if (!options.toSign.empty()) {
        std::printf(
            "%s: %zu bytes to sign with key %s (then: updpkg delta --from %s %s --key %s "
            "--signature SIG -o DELTA.pkg ...)\n",
            options.toSign.c_str(), signer->Signed().size(), keyId.c_str(), from.c_str(),
            path.c_str(), IsTokenUri(options.key) ? "URI" : options.key.c_str());
        return 0;
    }
    pkgsig::SignatureInfo info;
    // The counts printed below come from the package as it was written, not from the plan.
    if (!ReadStoredLayout(output, &info)) throw InputError(output + " cannot be read back");
    const StoredCounts counts = CountStored(info);
    const int64_t sourced = counts.sourced;
    std::printf("%s: delta from %s, signed by key %s, rollback level %u, %d section%s, %s\n",
                output.c_str(), from.c_str(), keyId.c_str(), level, info.sectionCount,
                info.sectionCount == 1 ? "" : "s", StoredSummary(counts).c_str());
    // With no block left out and none made from OLD's bytes, every block is in the package by
    // itself, so it does not depend on OLD.
    if (counts.leftOut == 0 && sourced == 0)
        std::fprintf(stderr,
                     "updpkg: note: %s holds none of %s's blocks at the same place: %s is stored "
                     "whole, not a delta\n",
                     from.c_str(), path.c_str(), output.c_str());
    return 0;
}

}  // namespace updpkg
