// The waveform hook's pure parts: the lines and entries of "wfconf.ini" and the tool's
// command line (the hook itself is in waveform_hook.cpp).
#include "planner/waveform.h"

#include <cstring>

#include "platform/paths.h"

namespace wf {

size_t ForEachLine(const char* text, size_t length, LineFn fn, void* context) {
    size_t count = 0;
    size_t i = 0;
    while (i < length) {
        while (i < length && (text[i] == '\r' || text[i] == '\n')) ++i;
        size_t start = i;
        while (i < length && text[i] != '\r' && text[i] != '\n') ++i;
        if (i > start) {
            fn(text + start, i - start, context);
            ++count;
        }
    }
    return count;
}

namespace {

bool IsNameStart(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool IsNameChar(char c) {
    return IsNameStart(c) || (c >= '0' && c <= '9');
}

bool Equals(const char* name, size_t length, const char* word) {
    return std::strlen(word) == length && std::memcmp(name, word, length) == 0;
}

bool StartsWith(const char* name, size_t length, const char* prefix) {
    size_t n = std::strlen(prefix);
    return length >= n && std::memcmp(name, prefix, n) == 0;
}

// Names the shell or the C library read on their own for every command they start,
// and the simulator's own settings.
constexpr const char* kRefusedNames[] = {
    "PATH",     "IFS",     "ENV",         "BASH_ENV",       "SHELLOPTS",
    "BASHOPTS", "PS4",     "CDPATH",      "GCONV_PATH",     "GLIBC_TUNABLES",
    "LOCPATH",  "NLSPATH", "HOSTALIASES", "PROMPT_COMMAND",
};
constexpr const char* kRefusedPrefixes[] = {"LD_", "BASH_FUNC_", "UPDATER_SIM_"};

}  // namespace

bool IsValidName(const char* name, size_t length) {
    if (length == 0 || !IsNameStart(name[0])) return false;
    for (size_t i = 1; i < length; ++i) {
        if (!IsNameChar(name[i])) return false;
    }
    return true;
}

bool IsRefusedName(const char* name, size_t length) {
    for (const char* word : kRefusedNames) {
        if (Equals(name, length, word)) return true;
    }
    for (const char* prefix : kRefusedPrefixes) {
        if (StartsWith(name, length, prefix)) return true;
    }
    return false;
}

Entry CheckEntry(const char* line, size_t length, size_t* nameLength) {
    const void* eq = std::memchr(line, '=', length);
    size_t n = eq ? static_cast<size_t>(static_cast<const char*>(eq) - line) : length;
    *nameLength = n;
    if (!eq || !IsValidName(line, n)) return Entry::kNoName;
    // The environment holds zero-terminated text: a value with a zero byte would reach
    // the tool cut short, as the name of some other file.
    if (std::memchr(line, '\0', length) != nullptr) return Entry::kNoName;
    if (IsRefusedName(line, n)) return Entry::kRefused;
    return Entry::kOk;
}

namespace {

// Appends text to out at *used; false when it does not fit (the zero included).
bool Append(char* out, size_t outSize, size_t* used, const char* text, size_t length) {
    if (length >= outSize - *used) return false;
    std::memcpy(out + *used, text, length);
    *used += length;
    out[*used] = '\0';
    return true;
}

// Appends " '/mnt/updatesd/VALUE'" with every ' of the value as '\''.
bool AppendPath(char* out, size_t outSize, size_t* used, const char* value) {
    if (!Append(out, outSize, used, " '", 2)) return false;
    if (!Append(out, outSize, used, paths::kUpdateMedium, std::strlen(paths::kUpdateMedium)))
        return false;
    if (!Append(out, outSize, used, "/", 1)) return false;
    for (const char* p = value; *p; ++p) {
        bool ok =
            *p == '\'' ? Append(out, outSize, used, "'\\''", 4) : Append(out, outSize, used, p, 1);
        if (!ok) return false;
    }
    return Append(out, outSize, used, "'", 1);
}

}  // namespace

bool BuildCommand(const char* wbf, const char* info, const char* cmd, char* out, size_t outSize) {
    if (outSize == 0) return false;
    out[0] = '\0';
    size_t used = 0;
    bool ok = Append(out, outSize, &used, cmds::kWaveformTool, std::strlen(cmds::kWaveformTool)) &&
              AppendPath(out, outSize, &used, wbf) && AppendPath(out, outSize, &used, info) &&
              (cmd == nullptr || AppendPath(out, outSize, &used, cmd));
    if (!ok) out[0] = '\0';
    return ok;
}

}  // namespace wf
