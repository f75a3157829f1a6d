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
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, grey.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::string();
    }
    std::vector<unsigned char> png(size);
    if (!png_image_write_to_memory(&image, png.data(), &size, 0, grey.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::string();
    }
    png.resize(size);
    return "data:image/png;base64," + Base64(png);
#else
    (void)glass;
    (void)width;
    (void)height;
    return std::string();
#endif
}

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
    std::string frames;  // the frames' HTML
    int frameCount = 0;
};

// The regions a byte range falls in, innermost first: "the version block, in the OEM info",
// with where the range starts in the first of them.
std::string Where(const std::vector<runrec::Region>& regions, uint64_t a, uint64_t b,
                  std::string* id, bool position) {
    std::vector<const runrec::Region*> hit;
    for (const runrec::Region& r : regions) {
        if (a < r.start + r.length && b > r.start) hit.push_back(&r);
    }
    std::stable_sort(hit.begin(), hit.end(), [](const runrec::Region* x, const runrec::Region* y) {
        return x->inner > y->inner;
    });
    if (hit.empty()) {
        *id = "none";
        return "no region of the map";
    }
    *id = hit[0]->id;
    std::string text = "the " + hit[0]->name;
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
    a = std::max(a, r.start);
    b = std::min(b, r.start + r.length);
    if (a >= b) return;
    const size_t n = bins->size();
    size_t first = size_t((a - r.start) * n / r.length);
    size_t last = size_t(((b - r.start) * n + r.length - 1) / r.length);
    auto rank = [](char m) { return m == 't' ? 3 : m == 'l' ? 2 : m == 'w' ? 1 : 0; };
    for (size_t i = first; i < last && i < n; ++i) {
        if (rank(mark) > rank((*bins)[i])) (*bins)[i] = mark;
    }
}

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
            if (w.state == "torn" || w.state == "garbled") Mark(&bins, r, w.at, w.at + asked, 't');
            if (stored == 0) continue;
            const uint64_t a = std::max(w.at, r.start),
                           b = std::min(w.at + stored, r.start + r.length);
            if (a >= b) continue;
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
    std::ostringstream o;
    const runrec::WriteCall* cut = nullptr;
    std::map<std::string, std::pair<std::string, std::pair<unsigned long long, uint64_t>>> lost;
    for (const runrec::WriteCall& w : run.writes) {
        if (w.state == "torn" || w.state == "cut-after" || w.state == "garbled") cut = &w;
        if (!w.lost) continue;
        std::string id;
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
.frame.big{width:auto}.frame.big .pic{display:inline-block;cursor:zoom-out}.frame.big img{width:auto}
.frame figcaption{font-size:11px;color:#444}
table.map{border-collapse:collapse;width:100%;font-size:13px}
table.map td,table.map th{border-bottom:1px solid #eee;padding:2px 6px;text-align:left;white-space:nowrap}
table.map td:last-child{width:45%}tr.inner td:first-child{padding-left:1.6em}
.bar{position:relative;height:12px;background:#e9eef5;border-radius:2px;overflow:hidden}
.bar span{position:absolute;top:0;bottom:0;min-width:2px}
.bar .w{background:#2e7d32}.bar .l{background:#f39c12}.bar .t{background:#c0392b}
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

std::string Overview(const std::vector<runrec::Region>& regions, uint64_t bytes) {
    static const char* const kColours[] = {"#1565c0", "#6a1b9a", "#00838f", "#ef6c00",
                                           "#2e7d32", "#ad1457", "#4e342e", "#37474f"};
    std::ostringstream o;
    o << "<div class=\"overview\">";
    int c = 0;
    for (const runrec::Region& r : regions) {
        if (r.inner || bytes == 0) continue;
        char style[128];
        std::snprintf(style, sizeof style, "left:%.4f%%;width:%.4f%%;background:%s",
                      100.0 * double(r.start) / double(bytes),
                      100.0 * double(r.length) / double(bytes), kColours[c++ % 8]);
        o << "<span style=\"" << style << "\" title=\"" << Html(r.name) << "\">" << Html(r.id)
          << "</span>";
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
    o << Overview(regions, bytes);
    o << "<p class=\"legend\">In each run's map:<span style=\"background:#2e7d32\"></span>"
         "written<span style=\"background:#f39c12\"></span>written, then lost at the power cut"
         "<span style=\"background:#c0392b\"></span>the write the power cut tore</p>"
         "</section>\n";
    return o.str();
}

}  // namespace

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

    std::map<unsigned long long, RunView> runs;
    std::vector<BootLine> noRun;  // starts that counted no run
    for (const BootLine& line : ReadBootLog(root)) {
        if (line.run == 0) {
            noRun.push_back(line);
            continue;
        }
        RunView& r = runs[line.run];
        r.said.push_back(line.text);
        r.console = line.console;
    }
    for (auto& [run, line] : runrec::ReadAccount(root)) runs[run].account = line;
    for (auto& [run, calls] : runrec::ReadWrites(root)) runs[run].writes = std::move(calls);

    uint64_t bytes = 0;
    std::string layoutNote;
    const std::vector<runrec::Region> regions = runrec::MemoryLayout(root, &bytes, &layoutNote);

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
            pictures = pictures && !uri.empty();
            const std::string what = RequestName(f) + " of " + std::to_string(f.width) + "×" +
                                     std::to_string(f.height) + " at " + std::to_string(f.x) + "," +
                                     std::to_string(f.y);
            std::ostringstream o;
            o << "<figure class=\"frame\" data-request=\"" << f.request << "\" data-seconds=\""
              << f.seconds << "\">";
            if (uri.empty()) {
                o << "<div class=\"nopic\">no picture: devsim was built without libpng</div>";
            } else {
                // The refreshed rectangle outlined over the frame.
                char rect[128];
                std::snprintf(rect, sizeof rect,
                              "left:%.3f%%;top:%.3f%%;width:%.3f%%;height:%.3f%%",
                              100.0 * f.x / f.panelWidth, 100.0 * f.y / f.panelHeight,
                              100.0 * f.width / f.panelWidth, 100.0 * f.height / f.panelHeight);
                o << "<div class=\"pic\"><img alt=\"refresh " << r.frameCount << "\" src=\"" << uri
                  << "\"><span class=\"rect\" style=\"" << rect << "\"></span></div>";
            }
            o << "<figcaption title=\"" << Html(what) << "\">" << r.frameCount << " · "
              << Seconds(f.seconds) << " · " << Html(what) << "</figcaption></figure>\n";
            r.frames += o.str();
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
        bool same = exists && raw.size() == size_t(lastWidth) * size_t(lastHeight) * 2;
        for (size_t k = 0; same && k < lastGlass.size(); ++k) {
            same = uint16_t(uint8_t(raw[2 * k]) | uint8_t(raw[2 * k + 1]) << 8) == lastGlass[k];
        }
        if (!same) {
            glassNote =
                "The glass (sim/panel.raw) now differs from the last refresh recorded: it was "
                "changed without a refresh of the panel.";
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
    if (!replayed) page << "<p class=\"note\">" << Html(framesError) << ".</p>\n";
    if (!pictures) {
        page << "<p class=\"note\">This devsim was built without libpng: the frames are "
                "listed without their pictures.</p>\n";
    }
    if (!glassNote.empty()) page << "<p class=\"note\">" << Html(glassNote) << "</p>\n";
    if (!runs.empty()) {
        page << "<nav><ol>";
        for (const auto& [n, r] : runs) {
            page << "<li><a href=\"#run-" << n << "\">run " << n << "</a>"
                 << (r.said.empty() ? std::string() : ": " + Html(r.said.back())) << "</li>";
        }
        page << "</ol></nav>\n";
    }
    page << LayoutSection(regions, bytes, layoutNote);

    for (const auto& [n, r] : runs) {
        page << "<section class=\"run\" id=\"run-" << n << "\" data-run=\"" << n << "\"><h2>Run "
             << n << "</h2>\n<div class=\"outcome\">";
        if (r.said.empty()) {
            page << "<p>No outcome: the run was not started by devsim boot.</p>";
        } else {
            for (const std::string& line : r.said) page << "<p>" << Html(line) << "</p>";
        }
        page << "</div>\n";
        if (!r.account.empty()) page << "<p class=\"cost\">" << Html(r.account) << "</p>\n";
        page << CutOfRun(regions, r);
        page << "<h3>The panel: " << r.frameCount << " refresh" << (r.frameCount == 1 ? "" : "es")
             << "</h3>\n<div class=\"frames\">" << r.frames << "</div>\n";
        page << "<h3>The built-in memory: " << r.writes.size() << " write call"
             << (r.writes.size() == 1 ? "" : "s") << "</h3>\n"
             << MapOfRun(regions, r);
        if (r.console > 0) {
            const std::string name = "sim/console-" + std::to_string(r.console) + ".log";
            bool exists = false;
            const std::string text = ReadText(root + "/" + name, &exists);
            page << "<h3>The console (" << name << ")</h3>\n<pre class=\"console\">"
                 << (exists ? Html(Shown(text)) : "(the file is missing)") << "</pre>\n";
        } else {
            page
                << "<h3>The console</h3><p>Not kept: the run was not started by devsim boot.</p>\n";
        }
        page << "</section>\n";
    }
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
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    if (!file || !(file << html) || !file.flush()) {
        return Fail("cannot write " + out + ": " + std::strerror(errno));
    }
    int frames = 0;
    for (const auto& [n, r] : runs) frames += r.frameCount;
    std::printf("report of %zu run%s (%d panel refresh%s) written to %s\n", runs.size(),
                runs.size() == 1 ? "" : "s", frames, frames == 1 ? "" : "es", out.c_str());
    return replayed ? 0 : 1;
}
