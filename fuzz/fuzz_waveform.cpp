// The "wfconf.ini" parsing and the waveform tool's command line on arbitrary text. The
// file's entries are taken as the hook takes them; the command built from them is split
// the way the shell splits it, and every value must come out as exactly one word,
// unchanged, with no character outside quotes that the shell would act on.
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "planner/waveform.h"

namespace {

using Env = std::map<std::string, std::string>;

void Take(const char* line, size_t length, void* context) {
    FUZZ_CHECK(length > 0, "an empty line");
    for (size_t i = 0; i < length; ++i) {
        FUZZ_CHECK(line[i] != '\r' && line[i] != '\n', "a line end inside a line");
    }
    size_t nameLength = 0;
    wf::Entry entry = wf::CheckEntry(line, length, &nameLength);
    FUZZ_CHECK(nameLength <= length, "name of %zu bytes in a line of %zu", nameLength, length);
    bool valid =
        nameLength < length && line[nameLength] == '=' && wf::IsValidName(line, nameLength);
    if (entry == wf::Entry::kOk) {
        FUZZ_CHECK(valid && !wf::IsRefusedName(line, nameLength), "a bad name taken");
        std::string value(line + nameLength + 1, length - nameLength - 1);
        // The environment holds C strings: a value with a zero byte would arrive cut.
        FUZZ_CHECK(value.find('\0') == std::string::npos, "a value with a zero byte taken");
        (*static_cast<Env*>(context))[std::string(line, nameLength)] = value;
    } else if (entry == wf::Entry::kRefused) {
        FUZZ_CHECK(valid && wf::IsRefusedName(line, nameLength), "refused without reason");
    }
}

// Splits a command line as a POSIX shell does for the forms the builder uses: blanks
// between words, '...' quoting, and \ before one character. Any other character outside
// quotes must be one with no meaning to the shell. false when the text is not of that form.
bool ShellWords(const std::string& text, std::vector<std::string>* words) {
    std::string word;
    bool inWord = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == ' ') {
            if (inWord) words->push_back(word);
            word.clear();
            inWord = false;
        } else if (c == '\'') {
            size_t end = text.find('\'', i + 1);
            if (end == std::string::npos) return false;
            word.append(text, i + 1, end - i - 1);
            i = end;
            inWord = true;
        } else if (c == '\\') {
            if (i + 1 >= text.size()) return false;
            word += text[++i];
            inWord = true;
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '_' || c == '/' || c == '.') {
            word += c;
            inWord = true;
        } else {
            return false;  // unquoted, and it might mean something to the shell
        }
    }
    if (inWord) words->push_back(word);
    return true;
}

// The length of the line the builder should write: the tool, then " '/mnt/updatesd/V'"
// per value with every ' written as '\''.
size_t ExpectedLength(const std::vector<const std::string*>& values) {
    size_t n = std::strlen("update-wf");
    for (const std::string* v : values) {
        n += std::strlen(" '/mnt/updatesd/") + v->size() + 1;
        for (char c : *v) n += c == '\'' ? 3 : 0;
    }
    return n;
}

void CheckCommand(const std::vector<const std::string*>& values, size_t outSize) {
    // A buffer of exactly outSize bytes, so that a write past it is caught.
    std::unique_ptr<char[]> out(new char[outSize]);
    const std::string* cmd = values.size() > 2 ? values[2] : nullptr;
    bool ok = wf::BuildCommand(values[0]->c_str(), values[1]->c_str(), cmd ? cmd->c_str() : nullptr,
                               out.get(), outSize);
    const size_t expected = ExpectedLength(values);
    FUZZ_CHECK(ok == (outSize > 0 && expected <= outSize - 1), "fits: %d, %zu of %zu", ok, expected,
               outSize);
    if (!ok) {
        FUZZ_CHECK(outSize == 0 || out[0] == '\0', "a refused line is left in the buffer");
        return;
    }
    std::string line(out.get());
    FUZZ_CHECK(line.size() == expected, "%zu characters, expected %zu", line.size(), expected);
    std::vector<std::string> words;
    FUZZ_CHECK(ShellWords(line, &words), "not plain shell words: %s", line.c_str());
    FUZZ_CHECK(words.size() == values.size() + 1 && words[0] == "update-wf", "%zu words in: %s",
               words.size(), line.c_str());
    for (size_t i = 0; i < values.size(); ++i) {
        FUZZ_CHECK(words[i + 1] == "/mnt/updatesd/" + *values[i], "argument %zu changed: %s", i + 1,
                   line.c_str());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The hook reads no more than this of the file.
    const size_t length = size < wf::kConfigMax ? size : wf::kConfigMax;
    Env env;
    wf::ForEachLine(reinterpret_cast<const char*>(data), length, Take, &env);

    auto set = [&env](const char* name) -> const std::string* {
        auto it = env.find(name);
        return it != env.end() && !it->second.empty() ? &it->second : nullptr;
    };
    const std::string* wbf = set("wf_wbf");
    const std::string* info = set("wf_info");
    const std::string* cmd = set("wf_cmd");
    if (!wbf || !info) return 0;
    std::vector<const std::string*> values = {wbf, info};
    if (cmd) values.push_back(cmd);

    CheckCommand(values, wf::kCommandMax);
    // Small buffers too, at every length around what the line needs.
    const size_t expected = ExpectedLength(values);
    for (size_t outSize : {size_t(0), size_t(1), expected, expected + 1}) {
        if (outSize <= 4096) CheckCommand(values, outSize);
    }
    return 0;
}
