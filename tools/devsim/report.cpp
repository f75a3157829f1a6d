// devsim report: one self-contained HTML page of a simulated device's runs. Per run: what
// devsim boot said of it, its console, the panel's frames in order (each refresh, rebuilt
// from the simulator's record of refreshes), a map of the built-in memory with what the
// run wrote where (the simulator's record of write calls), and where a power cut fell.
// The page loads nothing: pictures are data: URIs, the style and the one script inline.
#ifdef UPDATER_HAVE_PNG
#include <png.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/printable.h"
#include "tools/devsim/boot_log.h"
#include "tools/devsim/devsim.h"
#include "tools/devsim/run_records.h"

namespace {

const char kUsage[] =
    "usage: devsim report ROOT [-o FILE.html]\n"
    "Writes one self-contained HTML page (default ROOT/report.html) of the runs of the\n"
    "simulated device in ROOT. Per run: what devsim boot said of it, its console, every\n"
    "refresh of the panel as a picture with its time from the run's start, a map of the\n"
    "built-in memory (partition table, partitions, raw regions, info block) with what the\n"
    "run wrote where, and where a power cut fell and which region it tore. It is read from\n"
    "the simulator's records in ROOT/sim (panel-frames.bin, writes.bin, io.log, boot.log,\n"
    "console-N.log); the page needs no network.\n";

// One column stands for 1/160, or 0.625 percent, of its region, whatever the size of the region.
constexpr int kBins = 160;  // columns of a region's bar

int Fail(const std::string& message) {
    std::fprintf(stderr, "devsim report: %s\n", message.c_str());
    return 1;
}

std::string ReadText(const std::string& path, bool* exists = nullptr) {
    std::ifstream in(path, std::ios::binary);
    if (exists != nullptr) *exists = bool(in);
    std::ostringstream s;
    if (in) s << in.rdbuf();
    return s.str();
}

// Escapes text for element content and for attributes in double quotes. The single quote is not
// escaped, so attributes filled from this must not use it as their delimiter. Apply it once to a
// text: a second pass would turn &lt; into &amp;lt;.
std::string Html(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Text from a file, as lines that show every byte: tabs and line ends stay, anything else
// outside printable ASCII becomes \xNN.
std::string Shown(const std::string& text) {
    // The text is cut at tabs and line ends, and each piece between them goes through
    // PrintableString. The loop runs one step past the last byte so that a final piece without a
    // line end is written too; the two size tests keep that step from reading or adding a byte.
    std::string out;
    size_t from = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != '\n' && text[i] != '\t') continue;
        out += plat::PrintableString(text.data() + from, i - from, plat::kBackslashAsIs);
        if (i < text.size()) out += text[i];
        from = i + 1;
    }
    return out;
}

#ifdef UPDATER_HAVE_PNG
// Packs three bytes into 24 bits and writes them as four digits of 6 bits each. Missing bytes at
// the end count as zero, and their digits are replaced by "=": the single byte 0x4D gives v =
// 0x4D0000, digits 19 and 16, so "TQ==".
std::string Base64(const std::vector<unsigned char>& bytes) {
    static const char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const unsigned v = bytes[i] << 16 | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0) |
                           (i + 2 < bytes.size() ? bytes[i + 2] : 0);
        out += kDigits[v >> 18];
        out += kDigits[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kDigits[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kDigits[v & 63] : '=';
    }
    return out;
}
#endif

// The glass as a data: URI of an 8-bit grey PNG (the high byte of each pixel, as devsim
// show draws it), or "" in a build without libpng.
std::string PngUri(const std::vector<uint16_t>& glass, int width, int height) {
#ifdef UPDATER_HAVE_PNG
    std::vector<png_byte> grey(glass.size());
    for (size_t k = 0; k < grey.size(); ++k) grey[k] = static_cast<png_byte>(glass[k] >> 8);
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_GRAY;
    png_alloc_size_t size = 0;
    // With a null buffer libpng just works out the size needed; the second call below does the
    // writing. The 0 after the pixels is the row stride and means rows without padding, so the
    // glass must hold exactly width * height pixels.
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, grey.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::string();
    }
    std::vector<unsigned char> png(size);
    if (!png_image_write_to_memory(&image, png.data(), &size, 0, grey.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::string();
    }
    // The second call sets size to the bytes it really wrote. Cutting the buffer to that keeps
    // unused bytes out of the picture.
    png.resize(size);
    return "data:image/png;base64," + Base64(png);
#else
    (void)glass;
    (void)width;
    (void)height;
    return std::string();
#endif
}

// A number that is not listed is shown as it is, so an unexpected request still gets a caption.
std::string RequestName(const runrec::Frame& f) {
    switch (f.request) {
        case 259:
            return "full refresh";
        case 260:
            return "area refresh";
        case 261:
            return "DU area refresh";
        case 146:
            return "LUT area refresh (LUT " + std::to_string(f.lut) + ")";
        default:
            return "request " + std::to_string(f.request);
    }
}

std::string Seconds(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f s", s);
    return buf;
}

// Puts a space before each group of three digits counted from the right: 1234567 becomes "1 234
// 567". The test i > 0 avoids a leading space for lengths such as 6.
std::string Bytes(unsigned long long n) {
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ' ';
        out += digits[i];
    }
    return out;
}

// What is known of one run.
struct RunView {
    std::vector<std::string> said;  // devsim boot's lines of the run
    int console = 0;                // console-N.log, 0: none
    std::string account;            // its line of sim/io.log
    std::vector<runrec::WriteCall> writes;
    std::vector<std::string> frames;  // each frame's HTML, its class left as {cls}
    // Counted up as each frame arrives, so during the replay it is also the number printed in that
    // frame's caption.
    int frameCount = 0;
    std::string consoleText;  // its console, when kept
    bool consoleKept = false;
};

// A run's outcome as a mark seen from afar, on the glance list and its section.
struct Glance {
    // The id selects the row of kMarks and is written into the page as data-outcome without
    // escaping, so it has to stay one of the plain words fixed in GlanceOf.
    std::string id;     // "installed", "resumed", "continues", "refused", "failed", "cut", ...
    std::string label;  // what became of it, in a few words
};

struct MarkStyle {
    const char* id;
    const char* symbol;
    const char* colour;
};
// MarkOf looks a run's mark up here by id. The symbols are HTML entities and go into the page as
// they are; passing them through Html would show their code instead of the sign.
const MarkStyle kMarks[] = {
    {"installed", "&#10004;", "#2e7d32"}, {"resumed", "&#8635;", "#00796b"},
    {"continues", "&#10140;", "#1565c0"}, {"refused", "&#8856;", "#b26a00"},
    {"failed", "&#10008;", "#c62828"},    {"cut", "&#9889;", "#d84315"},
    {"stranded", "&#9888;", "#7f0000"},   {"other", "?", "#616161"},
};

bool StartsWith(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// devsim boot counts the runs of each of its starts from 1; the page counts them as sim/runs
// does. A line's "run K" that names its own run gets the device's number n.
std::string Renumbered(const std::string& line, unsigned long long n) {
    // With n = 7, "run 2: done" becomes "run 7: done". A line is changed when digits follow the
    // prefix directly and a colon or a space follows the digits; anything else that happens to
    // start with "run " comes back as it was.
    for (const char* prefix : {"run ", "update interrupted: run "}) {
        if (!StartsWith(line, prefix)) continue;
        const size_t at = std::strlen(prefix);
        size_t end = at;
        while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
        if (end == at || end >= line.size() || (line[end] != ':' && line[end] != ' ')) continue;
        return line.substr(0, at) + std::to_string(n) + line.substr(end);
    }
    return line;
}

// The value of a console line "NAME : VALUE" ("updateFile : /mnt/updatesd/u.pkg").
std::string ConsoleValue(const std::string& console, const std::string& name) {
    std::istringstream in(console);
    std::string value;
    for (std::string line; std::getline(in, line);) {
        // A later match replaces an earlier one, so the last value printed wins. The 3 skips the "
        // : " after the name.
        if (StartsWith(line, name + " : ")) value = line.substr(name.size() + 3);
    }
    return value;
}

// Waveform files the run did not hand to the tool for their signature: "waveform file
// w.wbf refused: it does not match its signature".
std::vector<std::string> WaveformRefusals(const std::string& console) {
    // Rebuilds each sentence from the text after the marker. "w.wbf does not match its signature."
    // loses its full stop and is cut at the first space into the file name and the reason; the
    // reason keeps its leading space, which is why the text before it ends in "it". A line with no
    // space after the marker is skipped, as it names no reason.
    std::vector<std::string> out;
    const std::string marker = std::string(cmds::kWaveformTool) + " not run: ";
    std::istringstream in(console);
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find(marker);
        if (at == std::string::npos) continue;
        std::string why = line.substr(at + marker.size());
        if (!why.empty() && why.back() == '.') why.pop_back();
        const size_t space = why.find(' ');
        if (space == std::string::npos) continue;
        out.push_back("waveform file " + why.substr(0, space) + " refused: it" + why.substr(space));
    }
    return out;
}

// What became of a run, from devsim boot's lines and its write calls; `afterCut` names the
// earlier run of the same package that a power cut ended, 0 when there is none.
Glance GlanceOf(const RunView& r, unsigned long long afterCut) {
    // The tests below go by rank. A power cut outranks what the last line says, and after that the
    // last line decides, since it holds the outcome of the run. The cut is looked for both in the
    // write calls and in the lines, because either may be the one place that shows it.
    bool cut = false;
    for (const runrec::WriteCall& w : r.writes) {
        cut = cut || w.state == "torn" || w.state == "cut-after" || w.state == "garbled";
    }
    std::string interrupted;
    for (const std::string& line : r.said) {
        if (line.find("(power cut ") != std::string::npos) cut = true;
        // 20 is the length of "update interrupted: ", as 16 below is that of "update refused: "; a
        // change of either wording has to change its number.
        if (StartsWith(line, "update interrupted: ")) interrupted = line.substr(20);
    }
    const std::string last = r.said.empty() ? std::string() : r.said.back();
    const std::string resumed =
        afterCut ? "resumed after the power cut of run " + std::to_string(afterCut) : "";
    if (cut) {
        const std::string text = interrupted.empty() ? "power cut" : interrupted;
        // These phrases, like the prefixes tested below, must match the lines of devsim boot word
        // for word; otherwise the run falls through to a plainer mark.
        const bool stranded = text.find("a real board starts a torn system") != std::string::npos ||
                              text.find("a real board starts nothing") != std::string::npos;
        return {stranded ? "stranded" : "cut", text};
    }
    if (StartsWith(last, "update refused: ")) return {"refused", "refused: " + last.substr(16)};
    if (StartsWith(last, "update over after ") ||
        StartsWith(last, "LED lit: factory update succeeded")) {
        // afterCut alone makes the difference between "installed" and "resumed": the same last
        // line is read in both cases.
        return {afterCut ? "resumed" : "installed",
                afterCut ? resumed + ", the package installed" : "installed"};
    }
    if (last.find(": update continues") != std::string::npos) {
        return {"continues", (afterCut ? resumed + "; " : std::string()) +
                                 "rebooted mid-way, the update continues in the next run"};
    }
    if (StartsWith(last, "update failed")) return {"failed", last};
    if (last.empty()) return {"other", "not started by devsim boot"};
    return {"other", last};
}

// An id without a row in kMarks gets a "?" on the grey that the style sheet gives to .mark.
std::string MarkOf(const std::string& id) {
    for (const MarkStyle& m : kMarks) {
        if (id == m.id) {
            return std::string("<span class=\"mark\" style=\"background:") + m.colour + "\">" +
                   m.symbol + "</span>";
        }
    }
    return "<span class=\"mark\">?</span>";
}

// The regions a byte range falls in, innermost first: "the version block, in the OEM info",
// with where the range starts in the first of them.
std::string Where(const std::vector<runrec::Region>& regions, uint64_t a, uint64_t b,
                  std::string* id, bool position) {
    std::vector<const runrec::Region*> hit;
    for (const runrec::Region& r : regions) {
        // Both ranges leave out their end, so a write that stops exactly where a region starts
        // does not touch that region.
        if (a < r.start + r.length && b > r.start) hit.push_back(&r);
    }
    // Inner regions move to the front, and the stable sort keeps the given order among the rest.
    // This makes hit[0] the innermost region, whose id and name stand for the whole range.
    std::stable_sort(hit.begin(), hit.end(), [](const runrec::Region* x, const runrec::Region* y) {
        return x->inner > y->inner;
    });
    if (hit.empty()) {
        *id = "none";
        return "no region of the map";
    }
    *id = hit[0]->id;
    std::string text = "the " + hit[0]->name;
    // The range may begin before the region and just reach into it. The offset is unsigned and
    // would wrap around then, so in that case no position is given.
    if (position && a >= hit[0]->start) {
        text +=
            " (from its byte " + Bytes(a - hit[0]->start) + " of " + Bytes(hit[0]->length) + ")";
    }
    for (size_t i = 1; i < hit.size(); ++i) text += ", in the " + hit[i]->name;
    return text;
}

// One bar: consecutive columns of one mark drawn as one span.
std::string Bar(const std::vector<char>& bins) {
    std::string out = "<div class=\"bar\">";
    for (size_t i = 0; i < bins.size();) {
        size_t j = i + 1;
        while (j < bins.size() && bins[j] == bins[i]) ++j;
        if (bins[i] != 0) {
            const char* cls = bins[i] == 'w' ? "w" : bins[i] == 'l' ? "l" : "t";
            char style[96];
            // Columns 40 to 59 of 160 give left:25.000% and width:12.500%. Starting with 100.0
            // makes the whole calculation floating point; in integers the fraction would be lost.
            std::snprintf(style, sizeof style, "left:%.3f%%;width:%.3f%%", 100.0 * i / bins.size(),
                          100.0 * (j - i) / bins.size());
            out += "<span class=\"" + std::string(cls) + "\" style=\"" + style + "\"></span>";
        }
        i = j;
    }
    return out + "</div>";
}

// Marks [a, b) of the region in its columns; a mark of higher rank stays.
void Mark(std::vector<char>* bins, const runrec::Region& r, uint64_t a, uint64_t b, char mark) {
    // The range is first clipped to the region, so callers may pass a whole write that spans
    // several regions. An empty result returns before the divisions below, which also covers a
    // region of length 0.
    a = std::max(a, r.start);
    b = std::min(b, r.start + r.length);
    if (a >= b) return;
    const size_t n = bins->size();
    // The first column is rounded down and the end rounded up, so even one byte fills a column. In
    // a region of 1048576 bytes with 160 columns, a write of 512 bytes at its start gives first =
    // 0 and last = (81920 + 1048575) / 1048576 = 1, which is column 0.
    size_t first = size_t((a - r.start) * n / r.length);
    size_t last = size_t(((b - r.start) * n + r.length - 1) / r.length);
    // Torn outranks lost, and lost outranks written. The picture therefore does not depend on the
    // order in which the calls are marked.
    auto rank = [](char m) { return m == 't' ? 3 : m == 'l' ? 2 : m == 'w' ? 1 : 0; };
    for (size_t i = first; i < last && i < n; ++i) {
        if (rank(mark) > rank((*bins)[i])) (*bins)[i] = mark;
    }
}

// A write is counted in each region it overlaps, so bytes in an inner region also appear in the
// row of the region around it, and the rows do not add up to the bytes of the run. Writes that
// touch no region at all are summed first and get a row of their own at the end.
std::string MapOfRun(const std::vector<runrec::Region>& regions, const RunView& run) {
    std::ostringstream o;
    o << "<table class=\"map\"><tr><th>region</th><th>from sector</th><th>sectors</th>"
         "<th>written</th><th>what this run wrote there</th></tr>\n";
    unsigned long long outside = 0, outsideCalls = 0;
    for (const runrec::WriteCall& w : run.writes) {
        if (w.stored <= 0) continue;
        bool in = false;
        for (const runrec::Region& r : regions) {
            in = in || (w.at < r.start + r.length && w.at + uint64_t(w.stored) > r.start);
        }
        if (!in) {
            outside += uint64_t(w.stored);
            ++outsideCalls;
        }
    }
    for (const runrec::Region& r : regions) {
        std::vector<char> bins(kBins, 0);
        unsigned long long bytes = 0, calls = 0;
        for (const runrec::WriteCall& w : run.writes) {
            const uint64_t stored = w.stored > 0 ? uint64_t(w.stored) : 0;
            const uint64_t asked = std::max<uint64_t>(w.length, 1);
            // A torn or garbled write is marked over all it asked for, not just what it stored.
            // This has to come before the test for stored bytes, or a cut that stored nothing
            // would leave no mark on the map.
            if (w.state == "torn" || w.state == "garbled") Mark(&bins, r, w.at, w.at + asked, 't');
            if (stored == 0) continue;
            const uint64_t a = std::max(w.at, r.start),
                           b = std::min(w.at + stored, r.start + r.length);
            if (a >= b) continue;
            // Just the part inside the region counts: a write of 1024 bytes at byte 512 adds 512
            // bytes to a region that ends at byte 1024.
            bytes += b - a;
            ++calls;
            Mark(&bins, r, w.at, w.at + stored, w.lost ? 'l' : 'w');
        }
        o << "<tr class=\"region" << (r.inner ? " inner" : "") << "\" data-region=\"" << Html(r.id)
          << "\" data-start=\"" << r.start << "\" data-length=\"" << r.length
          << "\" data-written=\"" << bytes << "\"><td>" << Html(r.name) << "</td><td>"
          << r.start / 512 << "</td><td>" << (r.length + 511) / 512 << "</td><td>"
          << (calls == 0 ? std::string("&ndash;")
                         : Bytes(bytes) + " B in " + std::to_string(calls) + " call" +
                               (calls == 1 ? "" : "s"))
          << "</td><td>" << Bar(bins) << "</td></tr>\n";
    }
    if (outside > 0) {
        o << "<tr class=\"region\" data-region=\"none\"><td>outside every region</td><td></td>"
             "<td></td><td>"
          << Bytes(outside) << " B in " << outsideCalls << " calls</td><td></td></tr>\n";
    }
    o << "</table>\n";
    return o.str();
}

// Where a power cut fell in the run, and what it tore or the cache lost; "" for no cut.
std::string CutOfRun(const std::vector<runrec::Region>& regions, const RunView& run) {
    // Finds the call the cut fell on and gathers the lost writes by region, then writes one box
    // for both. A run may have lost writes without a call marked as cut; the box then opens
    // without the first paragraph and with the region "none".
    std::ostringstream o;
    const runrec::WriteCall* cut = nullptr;
    // Keyed by the id of the innermost region; the value is the region's wording, then the number
    // of lost writes and their stored bytes. Writes lost in the same region thus share one list
    // item.
    std::map<std::string, std::pair<std::string, std::pair<unsigned long long, uint64_t>>> lost;
    for (const runrec::WriteCall& w : run.writes) {
        if (w.state == "torn" || w.state == "cut-after" || w.state == "garbled") cut = &w;
        if (!w.lost) continue;
        std::string id;
        // No position is asked for here, because the wording stands for every lost write of the
        // region and not for one place in it.
        const std::string where =
            Where(regions, w.at, w.at + std::max<uint64_t>(w.length, 1), &id, false);
        auto& entry = lost[id];
        entry.first = where;
        ++entry.second.first;
        entry.second.second += w.stored > 0 ? uint64_t(w.stored) : 0;
    }
    if (cut == nullptr && lost.empty()) return std::string();
    std::string id = "none";
    if (cut != nullptr) {
        // A length of at least 1 lets a call that asked for no bytes still fall into the region at
        // its position.
        const uint64_t end = cut->at + std::max<uint64_t>(cut->length, 1);
        const std::string where = Where(regions, cut->at, end, &id, true);
        o << "<div class=\"cut\" data-call=\"" << cut->call << "\" data-kind=\"" << cut->state
          << "\" data-region=\"" << Html(id) << "\"><p>";
        const std::string call = "write " + std::to_string(cut->call) + " of the run (" +
                                 Html(cut->path) + ", " + Bytes(cut->length) + " B at byte " +
                                 Bytes(cut->at) + ", sector " + std::to_string(cut->at / 512) + ")";
        if (cut->state == "torn") {
            o << "Power cut during " << call << ": it stored "
              << (cut->stored > 0 ? Bytes(cut->stored) + " B" : std::string("nothing"))
              << " of it. The cut tore <b>" << Html(where) << "</b>.";
        } else if (cut->state == "garbled") {
            o << "Power cut garbling " << call << ": the sectors it covered hold neither their "
              << "old bytes nor the new ones. The cut garbled <b>" << Html(where) << "</b>.";
        } else {
            o << "Power cut right after " << call << ", which was stored whole, in " << Html(where)
              << (lost.empty() ? ": nothing was torn." : ".");
        }
        o << "</p>";
    } else {
        o << "<div class=\"cut\" data-region=\"none\">";
    }
    if (!lost.empty()) {
        o << "<p>The cache lost these writes at the cut (they had not been made durable by a "
             "flush): their bytes went back to what the memory held before.</p><ul>";
        for (const auto& [region, entry] : lost) {
            o << "<li data-region=\"" << Html(region) << "\" data-writes=\"" << entry.second.first
              << "\">" << Html(entry.first) << ": " << entry.second.first << " write"
              << (entry.second.first == 1 ? "" : "s") << ", " << Bytes(entry.second.second)
              << " B</li>";
        }
        o << "</ul>";
    }
    o << "</div>\n";
    return o.str();
}

// A run's refreshes: every one when there are a few; else the first and the last as
// thumbnails and the ones between as a strip of small ones (a progress bar's frames differ
// by a few pixels each).
constexpr size_t kFramesShown = 6;
std::string FramesHtml(const std::vector<std::string>& frames) {
    // Takes the frame by value, so the stored HTML keeps its placeholder. The first {cls} is the
    // one in the figure's own class attribute, which stands ahead of the caption; 5 is the length
    // of the placeholder.
    auto with = [](std::string f, const char* cls) {
        const size_t at = f.find("{cls}");
        if (at != std::string::npos) f.replace(at, 5, cls);
        return f;
    };
    std::string out = "<div class=\"frames\">";
    // An empty list also ends here, which is what makes front() and back() below valid.
    if (frames.size() <= kFramesShown) {
        for (const std::string& f : frames) out += with(f, "frame");
        return out + "</div>\n";
    }
    out += with(frames.front(), "frame");
    // With 40 frames the first and the last stand as thumbnails and the strip holds refreshes 2 to
    // 39, which are the indexes 1 to 38 of the loop.
    out += "<div class=\"strip\"><p>refreshes 2 to " + std::to_string(frames.size() - 1) +
           ", small (a click enlarges one)</p>";
    for (size_t i = 1; i + 1 < frames.size(); ++i) out += with(frames[i], "frame mini");
    out += "</div>";
    out += with(frames.back(), "frame");
    return out + "</div>\n";
}

const char kStyle[] = R"(
body{font:15px/1.45 system-ui,sans-serif;margin:1.5em;color:#1d1d1f;background:#fafafa}
h1{font-size:1.5em;margin:0 0 .2em}h2{font-size:1.25em;margin:0 0 .4em}h3{font-size:1em;margin:1em 0 .3em}
section{background:#fff;border:1px solid #ddd;border-radius:6px;padding:1em 1.2em;margin:1em 0}
nav ol{margin:.3em 0;padding-left:1.5em}
.outcome p{margin:.15em 0;font-family:ui-monospace,monospace;font-size:13px}
.outcome p:last-child{font-weight:600}
.cost{color:#555;font-size:13px;font-family:ui-monospace,monospace}
.cut{border-left:4px solid #c0392b;background:#fdf0ee;padding:.3em .8em;margin:.6em 0}
.cut p{margin:.3em 0}.note{color:#8a5a00}
pre.console{max-height:22em;overflow:auto;background:#f3f3f3;border:1px solid #ddd;padding:.5em;font-size:12px;tab-size:8}
.frames{display:flex;flex-wrap:wrap;gap:8px}
.frame{margin:0;width:186px}.frame .pic{position:relative;border:3px solid #bbb;cursor:zoom-in;line-height:0}
.frame img,.frame .nopic{width:180px;display:block;background:#fff}
.frame .rect{position:absolute;outline:2px solid #e53935;min-width:2px;min-height:2px;pointer-events:none}
.frame .nopic{height:240px;border:3px solid #bbb;font-size:12px;color:#777;display:flex;align-items:center;text-align:center}
.strip{flex:1 1 300px;align-self:flex-start;display:flex;flex-wrap:wrap;align-content:flex-start;gap:3px;background:#f3f3f3;padding:4px;border-radius:4px}
.strip p{width:100%;margin:0 0 2px;font-size:11px;color:#555}
.frame.mini{width:50px}.frame.mini .pic{border-width:1px}.frame.mini img{width:48px}.frame.mini figcaption{display:none}
.frame.big{width:auto}.frame.big .pic{display:inline-block;cursor:zoom-out}.frame.big img{width:auto}.frame.big figcaption{display:block}
ol.glance{list-style:none;padding:0;margin:.6em 0 1em;font-size:17px}
ol.glance li{margin:.25em 0;display:flex;align-items:center;gap:.6em}
.mark{display:inline-block;min-width:1.7em;height:1.7em;line-height:1.7em;text-align:center;border-radius:50%;color:#fff;font-size:20px;font-weight:bold;background:#616161}
ol.glance a{white-space:nowrap}ol.glance .pkg{color:#555;font-family:ui-monospace,monospace;font-size:13px}
h2 .mark{font-size:16px;margin-right:.4em}
.wf{color:#8a5a00;font-weight:600}
.frame figcaption{font-size:11px;color:#444}
table.map{border-collapse:collapse;width:100%;font-size:13px}
table.map td,table.map th{border-bottom:1px solid #eee;padding:2px 6px;text-align:left;white-space:nowrap}
table.map td:last-child{width:45%}tr.inner td:first-child{padding-left:1.6em}
.bar{position:relative;height:12px;background:#e9eef5;border-radius:2px;overflow:hidden}
.bar span{position:absolute;top:0;bottom:0;min-width:2px}
.bar .w{background:#2e7d32}.bar .l{background:#f39c12}.bar .t{background:#c0392b}
.overview.raw{height:34px}.overview span{white-space:nowrap}
.overview{position:relative;height:26px;background:#eee;margin:.5em 0}
.overview span{position:absolute;top:0;bottom:0;min-width:3px;border-right:1px solid #fff;font-size:10px;overflow:hidden;color:#fff;padding-left:2px}
.legend span{display:inline-block;width:12px;height:10px;margin:0 4px 0 12px}
)";

// Toggles a frame between its thumbnail and its full size.
const char kScript[] = R"(
document.addEventListener('click', function (e) {
  var f = e.target.closest && e.target.closest('.frame');
  if (f) f.classList.toggle('big');
});
)";

// The colours of the map's own marks (written, lost, torn), which no region takes.
const char kWritten[] = "#2e7d32", kLost[] = "#f39c12", kTorn[] = "#c0392b";

// A region's colour on the overview: its own among the regions, none of the marks'.
std::string RegionColour(size_t index) {
    // The index is the region's place among the outer regions, so neighbours get different
    // colours. The order here decides which region looks like what.
    static const char* const kColours[] = {
        "#1565c0", "#6a1b9a", "#00838f", "#ad1457", "#4e342e", "#37474f", "#283593", "#8d6e63",
        "#0277bd", "#9c27b0", "#546e7a", "#880e4f", "#3949ab", "#006064", "#5d4037", "#7986cb"};
    const size_t n = sizeof kColours / sizeof kColours[0];
    if (index < n) return kColours[index];
    // Beyond the list: blue to purple hues, darker with each round.
    char buf[40];
    // The hue stays between 200 and 319, away from the green, orange and red of the marks. Index
    // 16, the first one past the list, gives 592 % 120 = 112 and so hue 312.
    std::snprintf(buf, sizeof buf, "hsl(%zu,45%%,%zu%%)", 200 + (index * 37) % 120,
                  25 + (index / n) % 4 * 10);
    return buf;
}

// Whether a region lies in the region table's raw area (not the table or a partition).
bool Raw(const runrec::Region& r) {
    // Told by id alone: "table", the "floor-" regions that devsim_report adds, and p1 to p9 are
    // not raw, and neither is an inner region. A new kind of region that is outside the raw area
    // has to be excluded here, or the zoomed strip would begin too early.
    return !r.inner && r.id != "table" && r.id.rfind("floor-", 0) != 0 &&
           !(r.id.size() == 2 && r.id[0] == 'p' && r.id[1] >= '1' && r.id[1] <= '9');
}

// A strip of the regions over [from, to) of the memory, each in its colour. `readable`: a
// region narrower than a label gets room for it, and the others share what is left (not to
// scale then, in the same order).
std::string Overview(const std::vector<runrec::Region>& regions, uint64_t from, uint64_t to,
                     const std::map<std::string, std::string>& colours, const char* cls,
                     bool readable) {
    // Inner regions are left out, since they would be drawn on top of the region that holds them.
    // An empty range shows nothing, so the divisions by span below are not reached with 0.
    std::vector<const runrec::Region*> shown;
    for (const runrec::Region& r : regions) {
        if (!r.inner && to > from && r.start + r.length > from && r.start < to) shown.push_back(&r);
    }
    const double span = double(to - from);
    std::vector<double> left, width;
    for (const runrec::Region* r : shown) {
        const uint64_t a = std::max(r->start, from), b = std::min(r->start + r->length, to);
        left.push_back(100.0 * double(a - from) / span);
        width.push_back(100.0 * double(b - a) / span);
    }
    if (readable && !shown.empty()) {
        // Widths below 7 are raised to 7 and the others shrink to fit. Widths of 2, 18 and 80 give
        // small = 7, large = 98 and scale = 93 / 98, so they become 7, 17.08 and 75.92, which is
        // 100 again.
        constexpr double kLabel = 7.0;  // percent of the strip a label needs
        double small = 0, large = 0;
        for (double w : width) (w < kLabel ? small : large) += w < kLabel ? kLabel : w;
        // Fifteen narrow regions already need 105 percent, and the lower limit of 0 keeps the
        // scale from turning negative. With no wide region the scale is not used, and 1.0 just
        // avoids a division by zero.
        const double scale = large > 0 ? std::max(0.0, 100.0 - small) / large : 1.0;
        double at = 0;
        for (size_t i = 0; i < width.size(); ++i) {
            width[i] = width[i] < kLabel ? kLabel : width[i] * scale;
            // The positions are built up from the new widths, so gaps between regions close in
            // this mode.
            left[i] = at;
            at += width[i];
        }
    }
    std::ostringstream o;
    o << "<div class=\"overview " << cls << "\">";
    for (size_t i = 0; i < shown.size(); ++i) {
        const runrec::Region& r = *shown[i];
        char style[160];
        // colours must hold the id of every outer region passed in, as at() throws for a missing
        // one; LayoutSection fills it from the same list.
        std::snprintf(style, sizeof style, "left:%.4f%%;width:%.4f%%;background:%s", left[i],
                      width[i], colours.at(r.id).c_str());
        o << "<span data-region=\"" << Html(r.id) << "\" style=\"" << style << "\" title=\""
          << Html(r.name) << ": " << Bytes((r.length + 511) / 512) << " sectors from sector "
          << Bytes(r.start / 512) << "\">" << Html(r.id) << "</span>";
    }
    o << "</div>\n";
    return o.str();
}

std::string LayoutSection(const std::vector<runrec::Region>& regions, uint64_t bytes,
                          const std::string& note) {
    std::ostringstream o;
    o << "<section id=\"layout\"><h2>The built-in memory</h2><p>" << Bytes(bytes / 512)
      << " sectors (" << Bytes(bytes)
      << " B). The regions as sector 0's partition table and the updater's region table place "
         "them now; the map of each run marks what it wrote.</p>\n";
    if (!note.empty()) o << "<p class=\"note\">" << Html(note) << ".</p>\n";
    std::map<std::string, std::string> colours;
    // Starts at the end of the memory, which stands for "no raw region"; the zoomed strip is then
    // left out.
    uint64_t rawFrom = bytes;
    for (const runrec::Region& r : regions) {
        if (r.inner) continue;
        // Since C++17 the right side of an assignment is evaluated first, so size() does not yet
        // count the new entry and the first region gets colour 0.
        colours[r.id] = RegionColour(colours.size());
        if (Raw(r)) rawFrom = std::min(rawFrom, r.start);
    }
    o << "<p>The whole memory:</p>\n" << Overview(regions, 0, bytes, colours, "whole", false);
    if (rawFrom < bytes) {
        o << "<p>The raw regions, zoomed: the last " << Bytes((bytes - rawFrom) / 512)
          << " sectors of the memory, from sector " << Bytes(rawFrom / 512)
          << " (the smallest widened to be read, so not to scale):</p>\n"
          << Overview(regions, rawFrom, bytes, colours, "raw", true);
    }
    o << "<p class=\"legend\">In each run's map:<span style=\"background:" << kWritten
      << "\"></span>written<span style=\"background:" << kLost
      << "\"></span>written, then lost at the power cut<span style=\"background:" << kTorn
      << "\"></span>the write the power cut tore</p></section>\n";
    return o.str();
}

}  // namespace

// Gathers the records of the device into one RunView per run, replays the frames, judges each run
// and then writes the page. The order matters: GlanceOf needs the lines and the write calls, and
// the section of each run needs its glance. The status is 2 for bad arguments and 1 when the page
// cannot be written or the replay of the frames reports a failure.
int devsim_report(int argc, char** argv) {
    std::string rootArg, out;
    for (int k = 0; k < argc; ++k) {
        const std::string arg = argv[k];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "-o" || arg == "--output") {
            if (k + 1 >= argc) {
                std::fprintf(stderr, "devsim report: %s needs a file name (try --help)\n",
                             arg.c_str());
                return 2;
            }
            out = argv[++k];
        } else if (!arg.empty() && arg[0] == '-') {
            std::fprintf(stderr, "devsim report: unknown option '%s' (try --help)\n", arg.c_str());
            return 2;
        } else if (rootArg.empty()) {
            rootArg = arg;
        } else {
            std::fprintf(stderr, "devsim report: one device only, not also '%s'\n", arg.c_str());
            return 2;
        }
    }
    if (rootArg.empty()) {
        std::fputs("devsim report: no device folder given (try --help)\n", stderr);
        return 2;
    }
    const std::string root = DeviceRoot(rootArg.c_str());
    if (root.empty()) {
        std::fprintf(stderr, "devsim report: %s is not a simulated device\n", rootArg.c_str());
        return 2;
    }
    if (out.empty()) out = root + "/report.html";

    // Ordered by run number, which the pass over the outcomes below relies on. Each record adds
    // its runs through operator[], so a run known from just one of them, such as one not started
    // by devsim boot, still gets its section.
    std::map<unsigned long long, RunView> runs;
    std::vector<BootLine> noRun;  // starts that counted no run
    for (const BootLine& line : ReadBootLog(root)) {
        if (line.run == 0) {
            noRun.push_back(line);
            continue;
        }
        RunView& r = runs[line.run];
        r.said.push_back(Renumbered(line.text, line.run));
        // Each line of a run sets this again, so the console named by the last line is the one
        // shown.
        r.console = line.console;
    }
    for (auto& [run, line] : runrec::ReadAccount(root)) runs[run].account = line;
    for (auto& [run, calls] : runrec::ReadWrites(root)) runs[run].writes = std::move(calls);

    uint64_t bytes = 0;
    std::string layoutNote;
    std::vector<runrec::Region> regions = runrec::MemoryLayout(root, &bytes, &layoutNote);
    // Sectors 1 and 2 hold the two copies of a keyed updater's rollback floor.
    if (bytes >= 3 * 512) {
        // Skips the regions that start in sector 0, so that the two copies go right behind them
        // and a list in order of start stays in order. The iterator returned by insert is used for
        // the second one, because the insertion may move the vector and leave the old iterator
        // invalid.
        auto at = regions.begin();
        while (at != regions.end() && at->start < 512) ++at;
        at = regions.insert(at, {"floor-1", "rollback floor, copy 1", 512, 512, false});
        regions.insert(at + 1, {"floor-2", "rollback floor, copy 2", 1024, 512, false});
    }

    std::string framesError;
    std::vector<uint16_t> lastGlass;
    int lastWidth = 0, lastHeight = 0;
    bool pictures = true;
    const bool replayed = runrec::ReplayFrames(
        root,
        [&](const runrec::Frame& f) {
            RunView& r = runs[f.run];
            ++r.frameCount;
            const std::string uri = PngUri(*f.glass, f.panelWidth, f.panelHeight);
            // Turns false with the first frame that has no picture and stays so; with no frames at
            // all it stays true, and the page says nothing of missing pictures.
            pictures = pictures && !uri.empty();
            const std::string what = RequestName(f) + " of " + std::to_string(f.width) + "×" +
                                     std::to_string(f.height) + " at " + std::to_string(f.x) + "," +
                                     std::to_string(f.y);
            std::ostringstream o;
            // The class is left as {cls}, because whether a frame is shown large or small depends
            // on the number of frames, which is known after the replay; FramesHtml fills it in.
            o << "<figure class=\"{cls}\" data-request=\"" << f.request << "\" data-seconds=\""
              << f.seconds << "\">";
            if (uri.empty()) {
                o << "<div class=\"nopic\">no picture: devsim was built without libpng</div>";
            } else {
                // The refreshed rectangle outlined over the frame.
                char rect[128];
                // Given in percent of the panel, so the outline stays in place at every display
                // size. A refresh of 300x200 at 150,400 on a 600x800 panel gives left 25, top 50,
                // width 50 and height 25 percent.
                std::snprintf(rect, sizeof rect,
                              "left:%.3f%%;top:%.3f%%;width:%.3f%%;height:%.3f%%",
                              100.0 * f.x / f.panelWidth, 100.0 * f.y / f.panelHeight,
                              100.0 * f.width / f.panelWidth, 100.0 * f.height / f.panelHeight);
                o << "<div class=\"pic\"><img alt=\"refresh " << r.frameCount << "\" src=\"" << uri
                  << "\"><span class=\"rect\" style=\"" << rect << "\"></span></div>";
            }
            o << "<figcaption title=\"" << Html(what) << "\">" << r.frameCount << " · "
              << Seconds(f.seconds) << " · " << Html(what) << "</figcaption></figure>\n";
            r.frames.push_back(o.str());
            // Copied for the comparison with panel.raw after the replay; each frame overwrites the
            // one before, so the last one remains.
            lastGlass = *f.glass;
            lastWidth = f.panelWidth;
            lastHeight = f.panelHeight;
        },
        &framesError);

    // The glass now against the last frame rebuilt: a difference means the glass was
    // changed without a refresh (or the record is not the whole story).
    std::string glassNote;
    if (!lastGlass.empty()) {
        bool exists = false;
        const std::string raw = ReadText(root + "/sim/panel.raw", &exists);
        // The file holds two bytes for each pixel, so 600x800 needs 960000 bytes. A missing file
        // or one of another size counts as different. The size test also keeps the loop below
        // inside the text.
        bool same = exists && raw.size() == size_t(lastWidth) * size_t(lastHeight) * 2;
        for (size_t k = 0; same && k < lastGlass.size(); ++k) {
            // The low byte comes first: 0x34, 0x12 is the pixel 0x1234. The casts to uint8_t are
            // needed because char may be signed, and a byte from 0x80 up would then set all the
            // higher bits.
            same = uint16_t(uint8_t(raw[2 * k]) | uint8_t(raw[2 * k + 1]) << 8) == lastGlass[k];
        }
        if (!same) {
            glassNote =
                "The glass (sim/panel.raw) now differs from the last refresh recorded: it was "
                "changed without a refresh of the panel.";
        }
    }

    std::map<unsigned long long, Glance> glances;
    std::map<unsigned long long, std::string> packages;
    {
        std::string lastPackage;
        // If run 3 is cut, run 4 continues and run 5 installs the same package, runs 4 and 5 are
        // both labelled as resumed after run 3, and then this goes back to 0. A second cut puts
        // its own run here instead.
        unsigned long long cutRun = 0;  // the run a power cut ended, while its package goes on
        for (auto& [n, r] : runs) {
            if (r.console > 0) {
                r.consoleText = ReadText(
                    root + "/sim/console-" + std::to_string(r.console) + ".log", &r.consoleKept);
            }
            packages[n] = ConsoleValue(r.consoleText, "updateFile");
            // A different package, or a run whose console names none, breaks the link to the
            // earlier cut. This comes before GlanceOf, so the new package is not called resumed.
            if (packages[n] != lastPackage) cutRun = 0;
            lastPackage = packages[n];
            Glance g = GlanceOf(r, cutRun);
            // Refused waveform files are added to the label alone: the id, and with it the mark
            // and the link to a cut, stays as GlanceOf judged it.
            for (const std::string& w : WaveformRefusals(r.consoleText)) g.label += "; " + w;
            if (g.id == "cut" || g.id == "stranded") {
                cutRun = n;
            } else if (g.id != "continues") {
                cutRun = 0;
            }
            glances[n] = g;
        }
    }

    std::ostringstream page;
    page << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
            "<meta name=\"viewport\" content=\"width=device-width\"><title>Runs of "
         << Html(root) << "</title><style>" << kStyle << "</style></head><body>\n";
    page << "<h1>Runs of the simulated device " << Html(root) << "</h1>\n";
    page << "<p>" << runs.size() << " run" << (runs.size() == 1 ? "" : "s")
         << ", numbered as sim/runs counts them. Times are from the start of each run; waits "
            "that were only recorded, not slept, do not count.</p>\n";
    // The page is still written with the frames that were rebuilt; the failure shows in this note
    // and in the exit status.
    if (!replayed) page << "<p class=\"note\">" << Html(framesError) << ".</p>\n";
    if (!pictures) {
        page << "<p class=\"note\">This devsim was built without libpng: the frames are "
                "listed without their pictures.</p>\n";
    }
    if (!glassNote.empty()) page << "<p class=\"note\">" << Html(glassNote) << "</p>\n";
    if (!runs.empty()) {
        // At a glance, before anything else: what became of each run, and what it ran.
        page << "<nav><ol class=\"glance\">";
        for (const auto& [n, r] : runs) {
            const Glance& g = glances[n];
            // The link target run-N must match the id given to the section of that run further
            // down.
            page << "<li data-run=\"" << n << "\" data-outcome=\"" << g.id << "\">" << MarkOf(g.id)
                 << "<a href=\"#run-" << n << "\">run " << n << "</a><b>" << Html(g.label)
                 << "</b><span class=\"pkg\">"
                 << Html(packages[n].empty() ? std::string("(no package named)") : packages[n])
                 << "</span></li>";
        }
        page << "</ol></nav>\n";
    }
    page << LayoutSection(regions, bytes, layoutNote);

    for (const auto& [n, r] : runs) {
        const Glance& g = glances[n];
        page << "<section class=\"run\" id=\"run-" << n << "\" data-run=\"" << n
             << "\" data-outcome=\"" << g.id << "\"><h2>" << MarkOf(g.id) << "Run " << n << ": "
             << Html(g.label) << "</h2>\n<div class=\"outcome\">";
        if (r.said.empty()) {
            page << "<p>No outcome: the run was not started by devsim boot.</p>";
        } else {
            for (const std::string& line : r.said) page << "<p>" << Html(line) << "</p>";
        }
        page << "</div>\n";
        for (const std::string& w : WaveformRefusals(r.consoleText)) {
            page << "<p class=\"wf\">" << Html(w) << "</p>\n";
        }
        if (!r.account.empty()) page << "<p class=\"cost\">" << Html(r.account) << "</p>\n";
        page << CutOfRun(regions, r);
        page << "<h3>The panel: " << r.frameCount << " refresh" << (r.frameCount == 1 ? "" : "es")
             << "</h3>\n"
             << FramesHtml(r.frames);
        page << "<h3>The built-in memory: " << r.writes.size() << " write call"
             << (r.writes.size() == 1 ? "" : "s") << "</h3>\n"
             << MapOfRun(regions, r);
        if (r.console > 0) {
            // consoleKept separates a log that is gone from one that is empty. A kept log passes
            // through Shown before Html, so control bytes become visible text and are then escaped
            // like the rest.
            const std::string name = "sim/console-" + std::to_string(r.console) + ".log";
            page << "<h3>The console (" << name << ")</h3>\n<pre class=\"console\">"
                 << (r.consoleKept ? Html(Shown(r.consoleText)) : "(the file is missing)")
                 << "</pre>\n";
        } else {
            page
                << "<h3>The console</h3><p>Not kept: the run was not started by devsim boot.</p>\n";
        }
        page << "</section>\n";
    }
    // These starts have no run number and so no place in the map; they are listed with their
    // console file, which is where the reason can be read.
    if (!noRun.empty()) {
        page << "<section id=\"no-run\"><h2>Starts that counted no run</h2>"
                "<p>The updater stopped before its platform started a run (for example on a "
                "bad simulator variable).</p><div class=\"outcome\">";
        for (const BootLine& line : noRun) {
            page << "<p>sim/console-" << line.console << ".log: " << Html(line.text) << "</p>";
        }
        page << "</div></section>\n";
    }
    page << "<script>" << kScript << "</script>\n</body></html>\n";

    const std::string html = page.str();
    // The page is complete in memory before the file is opened, so an earlier report is emptied
    // just before the new one is written.
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    // flush is part of the test because a full disk may show up only when the buffered bytes are
    // handed over.
    if (!file || !(file << html) || !file.flush()) {
        return Fail("cannot write " + out + ": " + std::strerror(errno));
    }
    int frames = 0;
    for (const auto& [n, r] : runs) frames += r.frameCount;
    std::printf("report of %zu run%s (%d panel refresh%s) written to %s\n", runs.size(),
                runs.size() == 1 ? "" : "s", frames, frames == 1 ? "" : "es", out.c_str());
    return replayed ? 0 : 1;
}
