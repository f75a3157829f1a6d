// The waveform hook: the entries of "wfconf.ini" on the update medium go into the
// environment, and the waveform files they name are handed to the waveform tool. With keys
// built in, only files the checked signature names, with their signed digests.
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "driver/checked_package.h"
#include "driver/updater.h"
#include "planner/waveform.h"
#include "platform/paths.h"
#include "platform/platform.h"

namespace {

// Puts one line of the file into the environment, or says why it does not.
void AddEntry(const char* line, size_t length, void*) {
    size_t nameLength = 0;
    switch (wf::CheckEntry(line, length, &nameLength)) {
        case wf::Entry::kNoName:
            std::printf("%s: ignored a line that is not NAME=VALUE\n", paths::kWaveformConfigName);
            return;
        case wf::Entry::kRefused:
            std::printf("%s: %.*s may not be set, ignored\n", paths::kWaveformConfigName,
                        static_cast<int>(nameLength), line);
            return;
        case wf::Entry::kOk:
            break;
    }
    // A line is at most kConfigMax bytes; the copy makes name and value zero-terminated.
    char entry[wf::kConfigMax + 1];
    std::memcpy(entry, line, length);
    entry[length] = '\0';
    entry[nameLength] = '\0';
    setenv(entry, entry + nameLength + 1, 1);
}

// The value of an environment entry, or nullptr when it is missing or empty.
const char* SetValue(const char* name) {
    const char* value = std::getenv(name);
    return (value && *value) ? value : nullptr;
}

// Reads of a waveform file while digesting it.
constexpr size_t kReadPiece = 64 * 1024;

// Whether the medium file `name` may go to the tool: listed in the checked signature under
// that name, and its bytes, read now, just before the tool starts, have the signed digest.
// Says why not in one line.
bool IsSigned(const pkgsig::SignatureInfo& info, const char* name) {
    const pkgsig::MediumFileEntry* entry = pkgsig::FindMediumFile(info, name);
    if (entry == nullptr) {
        std::printf("%s not run: %s is not signed.\n", cmds::kWaveformTool, name);
        return false;
    }
    char path[256] = {};
    std::snprintf(path, sizeof path, paths::kMediumFileFormat, name);
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kReadPiece]);
    const int fd = plat::Open(path, O_RDONLY);
    bool read = fd >= 0 && buffer != nullptr;
    pkgsig::Digest digest;
    while (read) {
        const ssize_t got = plat::Read(fd, buffer.get(), kReadPiece);
        if (got <= 0) {
            read = got == 0;
            break;
        }
        digest.Update(buffer.get(), size_t(got));
    }
    if (fd >= 0) plat::Close(fd);
    uint8_t got[pkgsig::kDigestSize];
    if (!read || !digest.Final(got)) {
        std::printf("%s not run: %s cannot be read.\n", cmds::kWaveformTool, name);
        return false;
    }
    if (std::memcmp(got, entry->digest, sizeof(got)) != 0) {
        std::printf("%s not run: %s does not match its signature.\n", cmds::kWaveformTool, name);
        return false;
    }
    return true;
}

}  // namespace

void RunWaveformHook() {
    char path[256] = {};
    std::snprintf(path, sizeof path, paths::kMediumFileFormat, paths::kWaveformConfigName);
    if (!plat::Exists(path)) return;
    int fd = plat::Open(path, O_RDONLY);
    if (fd < 0) return;

    char* text = new (std::nothrow) char[wf::kConfigMax];
    if (!text) {
        plat::Close(fd);
        std::printf("%s: no memory to read it\n", paths::kWaveformConfigName);
        return;
    }
    ssize_t got = plat::Read(fd, text, wf::kConfigMax);
    plat::Close(fd);
    if (got > 0) wf::ForEachLine(text, static_cast<size_t>(got), AddEntry, nullptr);
    delete[] text;

    const char* wbf = SetValue("wf_wbf");
    const char* info = SetValue("wf_info");
    const char* cmd = SetValue("wf_cmd");
    if (!wbf || !info) return;  // with or without wf_cmd, both files are needed

    char command[wf::kCommandMax];
    if (!wf::BuildCommand(wbf, info, cmd, command, sizeof command)) {
        std::printf("%s not run: its command line would pass %zu characters\n", cmds::kWaveformTool,
                    wf::kCommandMax - 1);
        return;
    }
    const pkgsig::SignatureInfo* checked = CheckedSignature();
    if (checked != nullptr) {
        for (const char* name : {wbf, info, cmd}) {
            if (name != nullptr && !IsSigned(*checked, name)) return;
        }
    }
    if (RunCmd(command) >= 0) {
        std::printf("%s success !\n", command);
        plat::Wait(1);
    }
}
