// What the verbs of updpkg share: errors, file access, argument parsing, reading a
// package through the updater's own reader. Each verb lives in a file of its own.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "package/module_kind.h"
#include "package/signature.h"
#include "package/update_package.h"
#include "planner/plan.h"
#include "storage/builtin_info.h"

namespace updpkg {

// Bad usage: exit status 2. Bad input or a refused operation: exit status 1.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct InputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string ErrnoText(const std::string& what, const std::string& path);

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

File OpenForReading(const std::string& path);
// The size of a regular file, -1 for anything else (read to find out).
int64_t SizeOnDisk(const std::string& path);
std::vector<uint8_t> ReadWhole(const std::string& path);
// Writes `path` through a temporary file next to it (made with the mode a new file gets),
// renamed into place once `fill` has written it and it is on the disk, so that a failed run
// leaves the old file or none. `fill` returns false when a write fails, and may throw its own
// InputError (the temporary file goes either way).
void WriteThroughTemp(const std::string& path, const std::function<bool(FILE*)>& fill);
// WriteThroughTemp of `length` bytes.
void WriteAtomically(const std::string& path, const uint8_t* data, size_t length);

// How far long host work has come, as one line on the terminal rewritten in place: only
// when stderr is a terminal and the work is large, so that scripts and logs see nothing.
// The line is cleared when the work ends.
class Progress {
public:
    // `what` heads the line ("build"); the work reads `bytes` bytes (the line shows them)
    // `passes` times over.
    Progress(const char* what, int64_t bytes, int passes = 1);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    void Add(int64_t bytes);
    // Clears the line (before the work's own output); the destructor does it too.
    void Done();
    // Work this large or larger shows its progress.
    static constexpr int64_t kShownFrom = 16 << 20;

private:
    const char* what_;
    int64_t bytes_;
    int64_t total_;
    int64_t done_ = 0;
    int shown_ = -1;  // the percentage on the line, -1 before the first
    bool on_ = false;
};
// A read-only stream of `size` bytes that `read` gives (at, out, length; false on a failure,
// read then as an I/O error), seekable, each byte read counted in `progress` (may be null).
File ReadingStream(int64_t size, std::function<bool(int64_t, uint8_t*, size_t)> read,
                   Progress* progress);
// The file at `path` as such a stream (its bytes read by position).
File OpenCounted(const std::string& path, Progress* progress);
// Writes `head` and then the input's bytes from `from` to its end to `path`, through a
// temporary file next to it (WriteThroughTemp). `check`, when given, runs once the bytes are
// copied and before the file takes its name, and throws when the input changed meanwhile.
void WriteSigned(const std::string& path, const std::vector<uint8_t>& head, FILE* input,
                 int64_t from, const std::string& inputPath,
                 const std::function<void()>& check = {});
// What tells a file changed: its identity, size and time of last change.
struct FileStamp {
    uint64_t device = 0, inode = 0;
    int64_t size = 0, changedSec = 0, changedNsec = 0;
    bool operator==(const FileStamp& o) const {
        return device == o.device && inode == o.inode && size == o.size &&
               changedSec == o.changedSec && changedNsec == o.changedNsec;
    }
};
FileStamp StampOf(int fd);
FileStamp StampOf(const std::string& path);
// The digest block size of --block-size: a power of two from 65536 to 262144 (a usage error
// of `verb` else).
uint32_t ParseBlockSize(const std::string& text, const char* verb);
// Refuses (InputError) an image larger than the region the updater writes it to, naming the
// region's size: the updater refuses such a package before it writes anything.
void RefuseOversized(ModuleKind kind, int64_t size, const std::string& path);

bool IsHelp(const char* arg);
// The value of an option given as "NAME VALUE" or "--long=VALUE"; advances i.
bool TakeOption(int argc, char** argv, int& i, const char* shortName, const char* longName,
                std::string* value);
ModuleKind ParseKind(const std::string& name);
int32_t ParseVersion(const std::string& text, const std::string& arg);
// The rollback level of --level: a decimal number from 0 to 4294967295 (a usage error else).
uint32_t ParseLevel(const std::string& text, const char* verb);
std::string Quoted(const std::string& s);
// The tag as the table shows it: up to the first zero byte, other bytes escaped.
std::string ShownTag(const char tag[4]);

struct Walk {
    std::vector<UpdatePackageInfoGetter::TableEntry> entries;
    std::unique_ptr<UpdatePackageInfoGetter> reader = std::make_unique<UpdatePackageInfoGetter>();
    int64_t fileSize = 0;
};
// Runs the updater's reader over the package without its console lines.
Walk ReadPackage(const std::string& path);
// The signature block of a package whose images are stored block by block, its structure
// checked against the file (no key); false for any other package.
bool ReadStoredLayout(const std::string& path, pkgsig::SignatureInfo* info);
// Gives the reader the sections of a checked signature block, as a keyed updater reads them
// (and the OEM bytes of the check's own read, when it held them).
void TakeCheckedView(const pkgsig::SignatureInfo& info, UpdatePackageInfoGetter* reader);

// The built-in memory of a device, opened for reading only: a simulated device's folder
// (ROOT/dev/mmcblk0 with ROOT/sys/block/mmcblk0/size), a disk image or a block device.
class Device {
public:
    explicit Device(const std::string& path);  // throws InputError
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    const std::string& path() const { return path_; }
    const char* type() const { return type_; }          // "simulated device", "disk image", ...
    const char* typeName() const { return typeName_; }  // "simulated", "image", "block"
    uint64_t bytes() const { return bytes_; }
    // The sector count as the updater would find it (a simulated device's size file, else
    // the memory's length), and whether the updater accepts it.
    uint64_t sectors() const { return sectors_; }
    bool sectorsUsable() const { return sectorsUsable_; }
    // The first byte of a simulated device's reboot flag ('1': the next start runs the
    // updater again); 0 for other devices, which do not carry it, or when there is none.
    char rebootFlag() const { return rebootFlag_; }
    // Reads length bytes at offset; bytes past the end read as zero. The count read.
    size_t ReadAt(uint64_t offset, void* buffer, size_t length) const;

private:
    std::string path_;
    const char* type_ = "";
    const char* typeName_ = "";
    int fd_ = -1;
    uint64_t bytes_ = 0;
    uint64_t sectors_ = 0;
    bool sectorsUsable_ = false;
    char rebootFlag_ = 0;
};

// What the device records: sector 0 and the info block, read as the updater reads them.
struct Recorded {
    uint8_t sector0[512] = {};
    BuiltinInfoGetter::VersionModule versions = {};
    bool present = false;    // the version block begins with "boot"
    OEMInfoModule oem = {};  // the record's sector, whether or not the block is present
    char serial[128] = {};
    // The rollback floor's copies in sectors 1 and 2, as a keyed updater reads them.
    RollbackFloor floor;
    int32_t Version(ModuleKind k) const;
};
// The floor in words: "3 (copy 1 level 3, generation 2; copy 2 absent or damaged)", "0 (no
// floor record)".
std::string FloorText(const RollbackFloor& floor);
Recorded ReadRecorded(const Device& device);

// The files on the update medium beside the package.
struct Medium {
    bool formatFlag = false;
    bool voltageFile = false;
    bool waveformConfig = false;
    std::string waveformText;  // its first bytes, as many as the updater reads
    std::string folder;        // the update medium: the package's folder, with a final '/'
};
Medium ReadMedium(const std::string& packagePath);

// The planner's view of a package on a device.
plan::Situation MakeSituation(const Walk& walk, const Device& device, const Recorded& recorded,
                              const Medium& medium, bool factory);

// The bytes each run of a plan writes, for a region writer that leaves alone every chunk
// the memory already holds and a table write that skips an identical sector 0.
struct WriteBytes {
    uint64_t kinds[2][kModuleKindCount] = {};  // per run, per kind (module-kind order)
    uint64_t table[2] = {};                    // sector 0: 512 when it changes
    uint64_t versionBlock[2] = {};             // 64 when the run reaches it
    uint64_t floor[2] = {};                    // 1024 when the run raises the rollback floor
    uint64_t total[2] = {};
    uint64_t cardRead[2] = {};  // bytes of the package the writer reads, as the package stores them
};
// Run 2 is counted on the memory as run 1 leaves it (its images, table and version block).
// `checked`: the signature a keyed updater found good (its blocks and digests decide what is
// left alone); nullptr for an updater without keys.
WriteBytes CountWrites(const std::string& packagePath, const Walk& walk, const Device& device,
                       const Recorded& recorded, const plan::Situation& s,
                       const plan::UpdatePlan& u, const pkgsig::SignatureInfo* checked);

// JSON documents (nlohmann's, members in the order they were added).
using Json = nlohmann::ordered_json;
// A JSON string of the bytes of s, each byte the character of that number (as the project
// names and paths have always been shown: bytes past ASCII as \u0080 to \u00ff).
Json JsonText(const std::string& s);
// Prints a document as the tools lay it out: one member of the top object a line, the
// elements of the arrays named in `spread` one a line, everything else on the member's line.
void PrintJson(const Json& document, const std::vector<std::string>& spread = {});
// The project name of an OEM info record, as the updater compares it.
std::string ProjectName(const char* record, size_t size);
// Key files (docs/package-format.md): refused with one line naming the file.
pkgsig::PublicKey ReadPublicKey(const std::string& path);
pkgsig::SecretKey ReadSecretKey(const std::string& path);
std::string KeyIdText(const pkgsig::KeyId& id);
// A waveform file on the update medium to be named in a signature (--medium): "FILE",
// named by its base name, or "NAME=FILE". Bad names, more than the block holds or a name
// twice are usage errors.
struct MediumArg {
    std::string name;  // as wfconf.ini gives it
    std::string path;  // where the file is read from
};
std::vector<MediumArg> ParseMediumArgs(const std::vector<std::string>& args, const char* verb);
// The files read and digested, as the block's entries.
std::vector<pkgsig::MediumFileEntry> ReadMediumFiles(const std::vector<MediumArg>& files);

// Where a signature comes from: a secret key file (NAME.key), a key in a PKCS#11 token (a
// "pkcs11:" URI, RFC 7512), or, in the two steps for any other signing service, the public
// key file (NAME.pub) with the file the bytes to sign go to (step 1) or the detached
// signature comes back from (step 2).
struct SignOptions {
    std::string key;        // NAME.key, pkcs11:URI or NAME.pub
    std::string module;     // --pkcs11-module PATH
    std::string pinEnv;     // --pin-env NAME
    std::string toSign;     // --to-sign FILE
    std::string signature;  // --signature FILE
};
// The options of a token (--pkcs11-module, --pin-env); false when argv[i] is neither.
bool TakeTokenOption(int argc, char** argv, int& i, SignOptions* options);
// Every option of a signature's source: --key (once), --to-sign, --signature and the token's;
// false when argv[i] is none of them.
bool TakeSignerOption(int argc, char** argv, int& i, const char* verb, SignOptions* options);
bool IsTokenUri(const std::string& key);

// A signer of the block less its signature. Error() says why Sign() failed; Signed() holds
// the bytes it was last given to sign.
class Signer : public pkgsig::BlockSigner {
public:
    bool Sign(const uint8_t* bytes, size_t length, uint8_t out[pkgsig::kSignatureSize]) final {
        signed_.assign(bytes, bytes + length);
        return Make(bytes, length, out);
    }
    const std::vector<uint8_t>& Signed() const { return signed_; }
    const std::string& Error() const { return error_; }

protected:
    virtual bool Make(const uint8_t* bytes, size_t length, uint8_t out[pkgsig::kSignatureSize]) = 0;
    std::string error_;

private:
    std::vector<uint8_t> signed_;
};
// The signer the options name (usage and input errors thrown); `verb` for the messages.
std::unique_ptr<Signer> OpenSigner(const SignOptions& options, const char* verb);
// A key in a token: the public key read from it, and signatures made inside it. With
// `forSigning` false only the public key is read (no PIN is asked for).
std::unique_ptr<Signer> OpenToken(const SignOptions& options, bool forSigning);

// Packages stored block by block (stored.cpp). The zstd levels --compress=LEVEL takes.
constexpr int kMinCompressLevel = 1;
constexpr int kMaxCompressLevel = 19;
// --compress (StoreOptions' level) or --compress=LEVEL: true when `arg` is one, with its level
// (a bad level is a usage error of `verb`).
bool TakeCompress(const char* arg, const char* verb, int* level);
// How one section's blocks (or all of a package's) are stored: counts, and bytes (raw and
// left out: of the image; compressed: the frames' bytes and the image bytes they hold).
struct StoredCounts {
    int64_t blocks = 0;
    int64_t raw = 0, rawBytes = 0;
    int64_t frames = 0, frameBytes = 0, frameImageBytes = 0;
    int64_t leftOut = 0, leftOutBytes = 0;
    int64_t sourced = 0;  // blocks made from the device's bytes (a frame against its sources)
    int64_t imageBytes = 0;
    int64_t StoredBytes() const { return rawBytes + frameBytes; }
    void Add(const StoredCounts& other);
};
StoredCounts CountStored(const pkgsig::SignatureInfo& info, const pkgsig::ManifestEntry* entry);
StoredCounts CountStored(const pkgsig::SignatureInfo& info);
// stored / image with three decimals (six below 0.01), "-" for no image bytes.
std::string RatioText(int64_t stored, int64_t image);
// "images in S of I bytes (ratio R): F blocks compressed, N raw[, L left out][, K made from the
// device's bytes]".
std::string StoredSummary(const StoredCounts& counts);
// Refuses (InputError "WHAT PATH: ...") a package whose images are stored block by block.
void RefuseStoredInput(const std::string& path, const std::string& what);
// Signs the package in `in` with its images stored block by block into `output` (through a
// temporary file renamed into place: a failed run leaves nothing), or, in step 1 of the two
// steps (options.toSign), writes only the bytes to sign there. A refusal is an InputError
// "FAILURE: why".
void StoreInto(FILE* in, const std::string& output, const SignOptions& options, Signer& signer,
               const pkgsig::StoreOptions& store,
               const std::vector<pkgsig::MediumFileEntry>& medium, uint32_t blockSize,
               uint32_t level, const std::string& failure);

// The verbs: the arguments after the verb; the exit status. They throw the errors above.
int Build(int argc, char** argv);
int List(int argc, char** argv);
int Extract(int argc, char** argv);
int Plan(int argc, char** argv);
int Audit(int argc, char** argv);
int Keygen(int argc, char** argv);
int Sign(int argc, char** argv);
int Delta(int argc, char** argv);
int Verify(int argc, char** argv);
int Pubkey(int argc, char** argv);

}  // namespace updpkg
