// The JSON of plan, audit, list and verify: documents built with nlohmann's library, which
// does the escaping, laid out the way the tools have always printed them.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/updpkg/updpkg.h"

namespace updpkg {
namespace {

// On one line, with the blanks of ", " and ": ".
std::string OneLine(const Json& v) {
    if (v.is_object()) {
        std::string out = "{";
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (it != v.begin()) out += ", ";
            out += Json(it.key()).dump(-1, ' ', true) + ": " + OneLine(it.value());
        }
        return out + "}";
    }
    if (v.is_array()) {
        std::string out = "[";
        for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + OneLine(v[i]);
        return out + "]";
    }
    return v.dump(-1, ' ', true);
}

}  // namespace

Json JsonText(const std::string& s) {
    // Each byte as the character of its number, in UTF-8: the library writes those past
    // ASCII as \u0080 to \u00ff.
    std::string text;
    for (unsigned char c : s) {
        if (c < 0x80) {
            text += static_cast<char>(c);
        } else {
            text += static_cast<char>(0xC0 | (c >> 6));
            text += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return Json(text);
}

void PrintJson(const Json& document, const std::vector<std::string>& spread) {
    std::string out = "{\n";
    for (auto it = document.begin(); it != document.end(); ++it) {
        if (it != document.begin()) out += ",\n";
        out += "  " + Json(it.key()).dump(-1, ' ', true) + ": ";
        bool apart = false;
        for (const std::string& name : spread) apart = apart || name == it.key();
        if (apart && it.value().is_array() && !it.value().empty()) {
            out += "[\n";
            for (size_t i = 0; i < it.value().size(); ++i)
                out += (i ? ",\n    " : "    ") + OneLine(it.value()[i]);
            out += "\n  ]";
        } else {
            out += OneLine(it.value());
        }
    }
    out += "\n}\n";
    std::fputs(out.c_str(), stdout);
}

}  // namespace updpkg
