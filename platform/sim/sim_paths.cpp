// The simulated device's root, its settings, and logical paths mapped into the root.
//
// Logical device paths ("/dev/...", "/sys/...", "/mnt/updatesd...") open files under
// ROOT; commands get the same mapping. Every variable the simulator reads is in one
// table below. See docs/simulator.md for the contract that tests and tools rely on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/sim/sim.h"
#include "platform/sim/sim_internal.h"

namespace simdev {

// Turns logical device paths into files below a root folder and starts a simulated run from
// environment variables. Init clears the shared state g, checks the root, parses the settings into
// a local copy and only then stores both and sets g.active. The path and command mappings and the
// log writer read g at each call, so Init has to succeed first: until then logical paths are
// refused, commands pass through unmapped and log lines are dropped. Single paths and shell text
// share LogicalAt, which decides what gets the root put in front.
State g;

bool StartsWith(const char* s, const char* prefix) {
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// A character that may continue a file name, so "/mnt/updatesdX" is not the medium.
bool NameChar(char c) {
    // RootCharsOk uses this set too, so a character added here is also admitted into the root
    // folder's name, and from there into shell commands.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '+' || c == '-';
}

// Whether a logical path ("/dev/", "/sys/", "/mnt/updatesd") begins at s.
bool LogicalAt(const char* s, bool inCommand) {
    if (StartsWith(s, "/dev/") || StartsWith(s, "/sys/")) return true;
    if (!StartsWith(s, UPD_UPDATE_MEDIUM)) return false;
    // The prefix matched, so this index is at worst the terminator. sizeof counts the literal's
    // own terminator, hence the minus one.
    char next = s[sizeof(UPD_UPDATE_MEDIUM) - 1];
    if (next == '\0' || next == '/') return true;
    // In shell text a quote, semicolon or space also ends the path; a plain path must end here or
    // go on with a slash.
    return inCommand && !NameChar(next);
}

// Puts no separator between the parts, so b must begin with a slash. snprintf returns the length
// it needed: with size 8, "/abc" and "/dev" need 8 characters plus the terminator, so n equals
// size and the result is false, with cut text left in out.
bool Join(char* out, size_t size, const char* a, const char* b) {
    int n = std::snprintf(out, size, "%s%s", a, b);
    return n >= 0 && static_cast<size_t>(n) < size;
}

// One line appended to a log file under ROOT, in a single write so lines never mix.
void AppendLine(const char* log, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void AppendLine(const char* log, const char* fmt, ...) {
    // With an empty root the joined path would name a file under the host's own root folder.
    if (!g.active) return;
    char path[PATH_MAX];
    if (!Join(path, sizeof path, g.root, log)) return;
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    // The measuring pass uses up ap, so the formatting pass needs its own copy, and every return
    // from here on has to end it.
    va_copy(ap2, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n < 0) {
        va_end(ap2);
        return;
    }
    char* line = new (std::nothrow) char[n + 2];
    if (line == nullptr) {
        va_end(ap2);
        return;
    }
    // For "abc" n is 3: this fills four bytes, the newline then replaces the terminator, and four
    // bytes are written.
    std::vsnprintf(line, n + 1, fmt, ap2);
    va_end(ap2);
    line[n] = '\n';
    // O_APPEND puts the line at the end even when another process logs to the same file. A failure
    // is not reported, but errno may change, so callers that return errno save it around the call.
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t w = ::write(fd, line, n + 1);
        (void)w;
        ::close(fd);
    }
    delete[] line;
}

}  // namespace simdev

using namespace simdev;

namespace {

// MapCommand inserts the root into shell text without quoting, so a space or a dollar sign in it
// would change the command.
bool RootCharsOk(const char* root) {
    for (const char* p = root; *p; ++p) {
        if (!NameChar(*p) && *p != '/') return false;
    }
    return true;
}

// ---- Settings: every variable the simulator reads, its parser and where it acts -------

// Parses a whole decimal number; false for anything else.
bool ParseNumber(const char* text, uint64_t* out) {
    // strtoull would itself accept leading blanks and a sign, and would wrap "-1" to a huge value;
    // requiring a digit first rules these out.
    if (text == nullptr || *text < '0' || *text > '9') return false;
    // strtoull sets errno on overflow but does not clear it, so an older error would look like
    // one.
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0') return false;
    *out = v;
    return true;
}

bool ParseCount(const char* text, uint64_t* out) {
    return ParseNumber(text, out) && *out != 0;
}

bool ParseFlag(const char* text, bool* out) {
    if (std::strcmp(text, "0") != 0 && std::strcmp(text, "1") != 0) return false;
    *out = text[0] == '1';
    return true;
}

// "cut:N", "append:N" or "write:OFFSET:HEX" (at most 64 bytes).
bool ParseCardChange(const char* v, Settings* s) {
    const char* colon = std::strchr(v, ':');
    if (colon == nullptr) return false;
    const std::string op(v, size_t(colon - v));
    const char* rest = colon + 1;
    if (op == "cut" || op == "append") {
        // The kind is stored before the count is checked. A refused count fails ReadSettings, and
        // Init then drops the whole Settings.
        s->cardChange = op == "cut" ? Settings::CardChange::kCut : Settings::CardChange::kAppend;
        return ParseCount(rest, &s->cardCount);
    }
    const char* second = std::strchr(rest, ':');
    if (op != "write" || second == nullptr) return false;
    if (!ParseNumber(std::string(rest, size_t(second - rest)).c_str(), &s->cardOffset))
        return false;
    const char* hex = second + 1;
    const size_t digits = std::strlen(hex);
    // Checked before the loop so that no byte lands past cardBytes. "write:512:0aff" has four
    // digits: cardOffset becomes 512 and cardLength 2, with bytes 0x0A and 0xFF.
    if (digits == 0 || digits % 2 != 0 || digits / 2 > sizeof s->cardBytes) return false;
    for (size_t i = 0; i < digits / 2; ++i) {
        unsigned value = 0;
        // "%2x" alone would take "+5" as 5, so both characters are tested as hex digits. The cast
        // keeps negative char values out of isxdigit.
        if (std::sscanf(hex + 2 * i, "%2x", &value) != 1 || !std::isxdigit(uint8_t(hex[2 * i])) ||
            !std::isxdigit(uint8_t(hex[2 * i + 1])))
            return false;
        s->cardBytes[i] = static_cast<unsigned char>(value);
    }
    s->cardLength = digits / 2;
    s->cardChange = Settings::CardChange::kWrite;
    return true;
}

// One row ties a variable to a parser that both stores the value and judges it. The expected text
// is printed on refusal, so it has to match what the parser accepts.
struct Setting {
    const char* name;
    const char* expected;  // the error's "must be ..." text
    bool (*parse)(const char* text, Settings* s);
    const char* actsOn;  // where it acts (documentation)
};

// An empty value counts as unset. A value the parser refuses stops the start (status 2).
const Setting kSettings[] = {
    {"UPDATER_SIM_INSTANT", "0 or 1",
     [](const char* v, Settings* s) { return ParseFlag(v, &s->instant); }, "shell: waits"},
    {"UPDATER_SIM_POWER_CUT", "a write count of 1 or more",
     [](const char* v, Settings* s) { return ParseCount(v, &s->powerCut); }, "memory: writes"},
    {"UPDATER_SIM_POWER_CUT_AFTER", "a write count of 1 or more",
     [](const char* v, Settings* s) { return ParseCount(v, &s->powerCutAfter); }, "memory: writes"},
    {"UPDATER_SIM_BAD_SECTOR", "a sector number",
     [](const char* v, Settings* s) { return s->hasBadSector = ParseNumber(v, &s->badSector); },
     "memory: ordinary and medium reads"},
    {"UPDATER_SIM_LOST_WRITE", "a sector number",
     [](const char* v, Settings* s) { return s->hasLostWrite = ParseNumber(v, &s->lostWrite); },
     "memory: writes, ordinary reads"},
    {"UPDATER_SIM_FLUSH_FAIL", "0 or 1",
     [](const char* v, Settings* s) { return ParseFlag(v, &s->flushFail); }, "memory: flushes"},
    {"UPDATER_SIM_RRPART_FAIL", "0 or 1",
     [](const char* v, Settings* s) { return ParseFlag(v, &s->rrpartFail); },
     "memory: table re-read, windows"},
    {"UPDATER_SIM_CACHE", "durable or volatile",
     [](const char* v, Settings* s) {
         // The field is written for any text; the return value alone tells "durable" from an
         // unknown word, as both leave it false.
         s->volatileCache = std::strcmp(v, "volatile") == 0;
         return s->volatileCache || std::strcmp(v, "durable") == 0;
     },
     "memory: power cuts"},
    {"UPDATER_SIM_CARD_CHANGE", "cut:N, append:N or write:OFFSET:HEX", ParseCardChange,
     "update medium: the second stream open of a file"},
    {"UPDATER_SIM_CARD_EIO", "a byte offset",
     [](const char* v, Settings* s) { return s->hasCardEio = ParseNumber(v, &s->cardEioAt); },
     "update medium: reads"},
    {"UPDATER_SIM_CARD_REMOVED", "a read count of 1 or more",
     [](const char* v, Settings* s) { return ParseCount(v, &s->cardRemovedAfter); },
     "update medium: opens and reads"},
    {"UPDATER_SIM_POWER_CUT_GARBLE", "a write count of 1 or more",
     [](const char* v, Settings* s) { return ParseCount(v, &s->powerCutGarble); },
     "memory: writes"},
    {"UPDATER_SIM_GARBLE_ERASE_BLOCK", "0 or 1",
     [](const char* v, Settings* s) { return ParseFlag(v, &s->garbleEraseBlock); },
     "memory: the garbling cut"},
    {"UPDATER_SIM_FLAG_FAIL", "set, clear or both",
     [](const char* v, Settings* s) {
         // An unknown word leaves both fields false, which is what makes the return value a
         // refusal.
         const bool both = std::strcmp(v, "both") == 0;
         s->flagSetFails = both || std::strcmp(v, "set") == 0;
         s->flagClearFails = both || std::strcmp(v, "clear") == 0;
         return s->flagSetFails || s->flagClearFails;
     },
     "shell: the reboot flag's echo"},
    {"UPDATER_SIM_MEDIUM", "plain or direct",
     [](const char* v, Settings* s) {
         s->mediumDirect = std::strcmp(v, "direct") == 0;
         return s->mediumDirect || std::strcmp(v, "plain") == 0;
     },
     "memory: medium reads"},
};

// Reads every setting; false (after a one-line error) at the first bad value.
bool ReadSettings(Settings* s) {
    *s = Settings();
    for (const Setting& v : kSettings) {
        const char* text = std::getenv(v.name);
        if (text == nullptr || *text == '\0') continue;
        if (!v.parse(text, s)) {
            std::fprintf(stderr, "updater: %s must be %s, not '%s' (simulator build)\n", v.name,
                         v.expected, text);
            return false;
        }
    }
    return true;
}

// What the memory needs before the first call: the table the kernel read at start, the

}  // namespace

// ---- sim:: ------------------------------------------------------------------------

namespace sim {

const char* Root() {
    return g.active ? g.root : "";
}

bool IsLogicalPath(const char* path) {
    return path != nullptr && LogicalAt(path, false);
}

// A path that is not logical is copied unchanged, even before Init. With root "/tmp/r", "/dev/fb0"
// becomes "/tmp/r/dev/fb0". False also means the result did not fit.
bool MapPath(const char* path, char* out, size_t size) {
    if (path == nullptr || size == 0) return false;
    if (!IsLogicalPath(path)) {
        int n = std::snprintf(out, size, "%s", path);
        return n >= 0 && static_cast<size_t>(n) < size;
    }
    // Joining with an empty root would yield the host's real device path.
    if (!g.active) return false;
    return Join(out, size, g.root, path);
}

// An empty string stands for failure, so callers must test for it before using the path.
std::string MapPath(const std::string& path) {
    char out[PATH_MAX];
    return MapPath(path.c_str(), out, sizeof out) ? std::string(out) : std::string();
}

// Returns the full mapped length without the terminator, however small the buffer, so a call with
// size 0 and a null out measures. With root "/tmp/r", "cat /dev/fb0" grows from 12 to 18
// characters.
size_t MapCommand(const char* text, char* out, size_t size) {
    size_t rootLen = g.active ? std::strlen(g.root) : 0;
    size_t n = 0;
    auto put = [&](char c) {
        // Keeps one byte for the terminator while n goes on counting what did not fit.
        if (n + 1 < size) out[n] = c;
        ++n;
    };
    for (size_t i = 0; text[i] != '\0'; ++i) {
        // A path counts only at the start of a word, so ">/dev/null" and "if=/dev/x" are mapped,
        // while the "/dev/" inside "/tmp/r/dev/fb0" is not given the root a second time.
        bool boundary = i == 0 || std::strchr(" \t'\"=>", text[i - 1]) != nullptr;
        if (rootLen > 0 && boundary && LogicalAt(text + i, true)) {
            for (size_t j = 0; j < rootLen; ++j) put(g.root[j]);
        }
        put(text[i]);
    }
    if (size > 0) out[n < size ? n : size - 1] = '\0';
    return n;
}

std::string MapCommand(const std::string& text) {
    size_t n = MapCommand(text.c_str(), nullptr, 0);
    // The second pass also writes a terminator, hence the extra byte, which resize then drops.
    std::string out(n + 1, '\0');
    MapCommand(text.c_str(), &out[0], out.size());
    out.resize(n);
    return out;
}

void AppendEvent(const char* line) {
    // Passed as an argument, not as the format, so a percent sign in the line stays plain text.
    AppendLine(kEventsLog, "%s", line);
}

}  // namespace sim

// ---- plat:: -----------------------------------------------------------------------

namespace plat {

int Init() {
    // Another Init in the same process starts another run: the one so far is over.
    EndAccount();
    // Cleared before any check, so a failed Init leaves no earlier root in use.
    g.active = false;
    g.root[0] = '\0';
    g.s = Settings();
    ResetMemory();

    const char* root = std::getenv("UPDATER_SIM_ROOT");
    if (root == nullptr || *root == '\0') {
        std::fputs("updater: UPDATER_SIM_ROOT is not set (simulator build)\n", stderr);
        return 2;
    }
    char real[PATH_MAX];
    struct stat st;
    // realpath makes the root absolute and free of links, so a later change of working directory
    // does not move it.
    if (::realpath(root, real) == nullptr || ::stat(real, &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "updater: UPDATER_SIM_ROOT is not a folder: %s (simulator build)\n",
                     root);
        return 2;
    }
    // Compared after resolving, so "/tmp/.." is caught as well; with this root, logical paths
    // would reach the host's own devices.
    if (std::strcmp(real, "/") == 0) {
        std::fputs(
            "updater: UPDATER_SIM_ROOT must not be the host's root folder (simulator build)\n",
            stderr);
        return 2;
    }
    if (!RootCharsOk(real)) {
        std::fprintf(stderr,
                     "updater: UPDATER_SIM_ROOT may hold only letters, digits and _./+-: %s "
                     "(simulator build)\n",
                     real);
        return 2;
    }
    Settings settings;
    // Parsed into a local, so a refused value leaves g.s at its defaults.
    if (!ReadSettings(&settings)) return 2;
    std::memcpy(g.root, real, sizeof real);
    g.s = settings;
    // Set once root and settings are in place, because from here MapPath and AppendLine act on
    // them.
    g.active = true;
    StartMemory();
    StartAccount();
    return 0;
}

}  // namespace plat
