// devsim sweep's results for a person and for programs: the table, the JSON, the page.
#include <cstdio>
#include <sstream>
#include <string>

#include "tools/devsim/sweep.h"

namespace sweep {

namespace {

// One table drives the terminal, JSON and page forms, so an outcome's wording, colour and rules
// change in one place. The id ends up as a JSON key and as the page's data-outcome value, so
// programs may read it; text is for people.
struct OutcomeInfo {
    const char* id;
    const char* text;
    const char* colour;  // on the page
    bool bad, kept;
};
// Indexed by the numeric value of Outcome, so the rows must stand in the enum's order. The array
// size catches a row too many but not one too few or two swapped: a missing row would leave null
// pointers at the end.
const OutcomeInfo kOutcomes[kOutcomeCount] = {
    {"resumed", "resumed by itself", "#2e7d32", false, false},
    {"person", "finished by a person", "#9ccc65", false, false},
    {"old-system", "starts the old system", "#1e88e5", false, false},
    {"nothing", "starts nothing", "#fb8c00", false, true},
    {"stranded", "stranded", "#c62828", true, true},
    {"no-cut", "the cut did not happen", "#6a1b9a", true, true},
    {"unsupported", "not supported by this updater", "#bdbdbd", false, false},
};

// Escapes text for one of two targets: HTML text and double-quoted attributes, or the inside of a
// JSON string. The caller writes the surrounding quotes. Single quotes pass through, so HTML
// attributes must use double ones. Bytes from 0x80 up are copied unchanged, which keeps UTF-8
// whole.
std::string Escape(const std::string& s, bool html) {
    std::string out;
    for (char c : s) {
        if (html && c == '<') {
            out += "&lt;";
        } else if (html && c == '>') {
            out += "&gt;";
        } else if (html && c == '&') {
            out += "&amp;";
        } else if (c == '"') {
            out += html ? "&quot;" : "\\\"";
        } else if (!html && c == '\\') {
            // JSON needs a backslash doubled, or it would start an escape together with the
            // character after it.
            out += "\\\\";
        } else if (!html && static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += c;
        }
    }
    return out;
}

// The points of one cache model and kind of cut, counted by outcome.
struct Row {
    int model, cut;
    int count[kOutcomeCount] = {};
    bool unsupported = false;
};

// Makes one row for each pair of model and cut, even a pair without points, in the order of the
// two lists. Each row scans all the points, so the counts do not depend on how the points are
// sorted.
std::vector<Row> Rows(const Sweep& s) {
    std::vector<Row> rows;
    for (int m = 0; m < int(s.models.size()); ++m) {
        for (int c = 0; c < int(s.cuts.size()); ++c) {
            Row r{m, c};
            for (const Point& p : s.points) {
                if (p.model == m && p.cut == c) ++r.count[int(p.outcome)];
            }
            // A single unsupported point marks the whole row; the text table then prints a note in
            // place of its counts.
            r.unsupported = r.count[int(Outcome::kUnsupported)] > 0;
            rows.push_back(r);
        }
    }
    return rows;
}

// A point with write 130, run 2 and call 10 reads "write 130 (run 2, call 10)".
std::string Where(const Point& p) {
    return "write " + std::to_string(p.write) + " (run " + std::to_string(p.run) + ", call " +
           std::to_string(p.call) + ")";
}

// Runs of 120 and 80 calls give "120 + 80 = 200"; a single run gives just "120", since a sum would
// repeat it, and no runs give an empty text.
std::string RunCallsText(const Sweep& s) {
    std::string text;
    for (size_t i = 0; i < s.runCalls.size(); ++i) {
        text += (i ? " + " : "") + std::to_string(s.runCalls[i]);
    }
    if (s.runCalls.size() > 1) text += " = " + std::to_string(s.Writes());
    return text;
}

}  // namespace

const char* OutcomeId(Outcome o) {
    // The value is used as an index without a check, here and in the three functions below, so it
    // must be one of the enum's outcomes other than a cast from an unknown number.
    return kOutcomes[int(o)].id;
}
const char* OutcomeText(Outcome o) {
    return kOutcomes[int(o)].text;
}
// True for stranded points and for cuts that did not happen: the latter tested nothing, so they
// cannot count as a pass.
bool Bad(Outcome o) {
    return kOutcomes[int(o)].bad;
}
// Wider than Bad: it adds the points where the board starts nothing, which are worth a look but do
// not fail the sweep.
bool Kept(Outcome o) {
    return kOutcomes[int(o)].kept;
}

unsigned long long Sweep::Writes() const {
    unsigned long long n = 0;
    for (unsigned long long c : runCalls) n += c;
    return n;
}

std::string TextTable(const Sweep& s) {
    std::ostringstream out;
    size_t perKind = 0;
    // Counts the points of the first model and first cut only. The heading gives this number for
    // each combination, so it relies on all of them having equally many points.
    for (const Point& p : s.points) perKind += p.model == 0 && p.cut == 0;
    out << "sweep of " << s.package << " on " << s.device << (s.factory ? " (factory mode)" : "")
        << ": " << s.runCalls.size() << " run" << (s.runCalls.size() == 1 ? "" : "s") << ", "
        << RunCallsText(s) << " write calls; " << perKind << " point" << (perKind == 1 ? "" : "s")
        << " in each cache model and kind of cut\n";
    // Five outcomes get a column. The other two are shown differently: unsupported replaces the
    // row's counts, and points not cut are added after them.
    const int shown[] = {int(Outcome::kResumed), int(Outcome::kByPerson), int(Outcome::kOldSystem),
                         int(Outcome::kNothing), int(Outcome::kStranded)};
    char line[256];
    std::snprintf(line, sizeof line, "%-16s %8s %8s %8s %8s %8s\n", "", "resumed", "person",
                  "old sys", "nothing", "stranded");
    out << line;
    for (const Row& r : Rows(s)) {
        const std::string name = s.models[r.model] + " " + s.cuts[r.cut];
        if (r.unsupported) {
            // Pads to 17 characters, the 16-wide name column and the space after it: "volatile
            // garble" has 15 and gets two spaces. A longer name still gets one, and the
            // subtraction cannot wrap below zero.
            out << name << std::string(name.size() < 17 ? 17 - name.size() : 1, ' ')
                << "not supported by this updater (no power cut in sim/events.log)\n";
            continue;
        }
        std::snprintf(line, sizeof line, "%-16s %8d %8d %8d %8d %8d", name.c_str(),
                      r.count[shown[0]], r.count[shown[1]], r.count[shown[2]], r.count[shown[3]],
                      r.count[shown[4]]);
        out << line;
        if (r.count[int(Outcome::kNotCut)] > 0) {
            out << "  (" << r.count[int(Outcome::kNotCut)] << " not cut)";
        }
        out << "\n";
    }
    out << "columns: resumed by itself, finished by a person, starts the old system, starts "
           "nothing, stranded\n";
    for (const Point& p : s.points) {
        // Goes by Kept rather than Bad, so points that start nothing are listed as well.
        if (!Kept(p.outcome)) continue;
        out << OutcomeText(p.outcome) << ": " << s.models[p.model] << " " << s.cuts[p.cut] << " "
            << Where(p) << (p.starts.empty() ? "" : "; the board starts " + p.starts)
            << (p.detail.empty() ? "" : "; " + p.detail) << "\n";
    }
    return out.str();
}

// Builds the JSON by hand. Free text goes through Escape, but model and cut names are written as
// they stand, so they must stay plain words without quotes or backslashes.
std::string Json(const Sweep& s) {
    std::ostringstream out;
    out << "{\"device\": \"" << Escape(s.device, false) << "\", \"package\": \""
        << Escape(s.package, false) << "\", \"updater\": \"" << Escape(s.updater, false)
        << "\", \"factory\": " << (s.factory ? "true" : "false") << ",\n \"run_calls\": [";
    for (size_t i = 0; i < s.runCalls.size(); ++i) out << (i ? ", " : "") << s.runCalls[i];
    out << "], \"write_calls\": " << s.Writes() << ",\n \"counts\": [";
    // The comma goes before each element except the first, so an empty list still gives valid
    // JSON.
    bool first = true;
    for (const Row& r : Rows(s)) {
        out << (first ? "\n  " : ",\n  ") << "{\"cache\": \"" << s.models[r.model]
            << "\", \"cut\": \"" << s.cuts[r.cut]
            << "\", \"supported\": " << (r.unsupported ? "false" : "true");
        for (int o = 0; o < kOutcomeCount; ++o) {
            // Unsupported is told by the "supported" flag above, so it gets no count of its own.
            if (Outcome(o) != Outcome::kUnsupported)
                out << ", \"" << kOutcomes[o].id << "\": " << r.count[o];
        }
        out << "}";
        first = false;
    }
    out << "],\n \"points\": [";
    first = true;
    for (const Point& p : s.points) {
        out << (first ? "\n  " : ",\n  ") << "{\"cache\": \"" << s.models[p.model]
            << "\", \"cut\": \"" << s.cuts[p.cut] << "\", \"write\": " << p.write
            << ", \"run\": " << p.run << ", \"call\": " << p.call << ", \"outcome\": \""
            << OutcomeId(p.outcome) << "\", \"starts\": \"" << Escape(p.starts, false)
            << "\", \"detail\": \"" << Escape(p.detail, false) << "\", \"kept\": \""
            << Escape(p.kept, false) << "\"}";
        first = false;
    }
    // One bad point makes "ok" false; a sweep without points gives true.
    bool bad = false;
    for (const Point& p : s.points) bad = bad || Bad(p.outcome);
    out << "],\n \"ok\": " << (bad ? "false" : "true") << "}\n";
    return out.str();
}

std::string Page(const Sweep& s) {
    std::ostringstream out;
    out << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Power-cut "
           "sweep of "
        << Escape(s.package, true)
        << "</title>\n<style>\n"
           "body{font:15px/1.4 sans-serif;margin:1.5em;color:#222}"
           "table{border-collapse:collapse}td,th{padding:2px 8px;text-align:right}"
           "th:first-child,td:first-child{text-align:left;white-space:nowrap}"
           ".strip .first{margin-left:6px}.axis{font-size:12px;color:#555;margin:0}"
           ".strip{display:flex;flex-wrap:wrap;gap:1px;margin:2px 0 10px}"
           ".strip a,.strip span{display:block;width:12px;height:22px}"
           ".key span{display:inline-block;width:12px;height:12px;margin:0 4px 0 12px}"
           ".verdict{font-size:22px;font-weight:bold;padding:6px 10px;display:inline-block}"
           "\n</style></head><body>\n";
    bool bad = false;
    int badCount = 0;
    for (const Point& p : s.points) {
        bad = bad || Bad(p.outcome);
        // Counts kept points, not only bad ones, so the list at the end can appear under a passing
        // verdict when a board starts nothing.
        badCount += Kept(p.outcome);
    }
    // data-ok follows the same rule as "ok" in the JSON, so a program can read the verdict without
    // parsing the sentence.
    out << "<h1>Power-cut sweep</h1>\n<p class=\"verdict\" data-ok=\"" << (bad ? "false" : "true")
        << "\" style=\"background:" << (bad ? "#ffcdd2" : "#c8e6c9") << "\">"
        << (bad ? "&#10007; a point ends stranded" : "&#10003; no point ends stranded") << "</p>\n";
    int nothing = 0;
    for (const Point& p : s.points) nothing += p.outcome == Outcome::kNothing;
    if (nothing > 0) {
        // The plural is split over noun and verb: 1 gives "1 point starts nothing", 3 gives "3
        // points start nothing".
        out << "<p>" << nothing << " point" << (nothing == 1 ? " starts" : "s start")
            << " nothing: the cut fell while the boot loader was written, and the board has "
               "no other to start.</p>\n";
    }
    out << "<p>" << Escape(s.package, true) << " on " << Escape(s.device, true)
        << (s.factory ? " in factory mode" : "") << ", updater " << Escape(s.updater, true) << ": "
        << s.runCalls.size() << " run" << (s.runCalls.size() == 1 ? "" : "s") << ", "
        << RunCallsText(s) << " write calls.</p>\n<p class=\"key\">";
    for (int o = 0; o < kOutcomeCount; ++o) {
        out << "<span style=\"background:" << kOutcomes[o].colour << "\"></span>"
            << kOutcomes[o].text;
    }
    out << "</p>\n<table><tr><th>cache, cut</th>";
    for (int o = 0; o < kOutcomeCount; ++o) out << "<th>" << kOutcomes[o].text << "</th>";
    out << "</tr>\n";
    for (const Row& r : Rows(s)) {
        out << "<tr class=\"row\" data-cache=\"" << s.models[r.model] << "\" data-cut=\""
            << s.cuts[r.cut] << "\"><td>" << s.models[r.model] << " cache, " << s.cuts[r.cut]
            << "</td>";
        // Unlike the text table, the page shows all the outcomes; this loop must run in the same
        // order as the header's, or counts land under the wrong title.
        for (int o = 0; o < kOutcomeCount; ++o) out << "<td>" << r.count[o] << "</td>";
        out << "</tr>\n";
    }
    out << "</table>\n";
    for (const Row& r : Rows(s)) {
        out << "<h3>" << s.models[r.model] << " cache, " << s.cuts[r.cut] << " ("
            << Escape(s.cutTexts[r.cut], true) << ")</h3>\n<p class=\"axis\">";
        // First write call of the current run, counted over the whole update. Runs of 120 and 80
        // calls show as 1–120 and 121–200.
        unsigned long long from = 1;
        for (size_t i = 0; i < s.runCalls.size(); ++i) {
            out << (i ? ", " : "write calls: ") << "run " << i + 1 << " " << from << "&ndash;"
                << from + s.runCalls[i] - 1;
            from += s.runCalls[i];
        }
        out << "</p>\n<div class=\"strip\">";
        // Reset for each strip and starting at 1, so the first run's points get no gap before
        // them.
        int lastRun = 1;
        for (const Point& p : s.points) {
            // Filtering keeps the order of s.points, so the strip reads left to right by write
            // call only because the points are sorted that way.
            if (p.model != r.model || p.cut != r.cut) continue;
            const bool first = p.run != lastRun;  // the first point of a later run
            lastRun = p.run;
            // Put together as plain text and escaped once as a whole below; escaping the parts
            // here too would show entities in the tooltip.
            const std::string title = Where(p) + ": " + OutcomeText(p.outcome) +
                                      (p.starts.empty() ? "" : "; the board starts " + p.starts) +
                                      (p.detail.empty() ? "" : "; " + p.detail);
            // Shared by the link and the plain box, so both look the same and carry the same data
            // for programs.
            const std::string attrs =
                std::string(" class=\"point") + (first ? " first" : "") + "\" data-write=\"" +
                std::to_string(p.write) + "\" data-outcome=\"" + OutcomeId(p.outcome) +
                "\" title=\"" + Escape(title, true) +
                "\" style=\"background:" + kOutcomes[int(p.outcome)].colour + "\"";
            // An empty folder name means no device copy was kept, so there is no run page to link
            // to.
            if (!p.kept.empty()) {
                out << "<a" << attrs << " href=\"" << Escape(p.kept, true) << "/report.html\"></a>";
            } else {
                out << "<span" << attrs << "></span>";
            }
        }
        out << "</div>\n";
    }
    if (badCount > 0) {
        out << "<h2>Points to look at</h2>\n<ul>\n";
        for (const Point& p : s.points) {
            if (!Kept(p.outcome)) continue;
            // Here the parts are escaped one by one, because markup stands between them.
            out << "<li class=\"bad\"><a href=\"" << Escape(p.kept, true) << "/report.html\">"
                << s.models[p.model] << " cache, " << s.cuts[p.cut] << ", " << Where(p)
                << "</a>: " << OutcomeText(p.outcome)
                << (p.starts.empty() ? "" : "; the board starts " + Escape(p.starts, true))
                << (p.detail.empty() ? "" : "; " + Escape(p.detail, true)) << "</li>\n";
        }
        out << "</ul>\n";
    }
    out << "</body></html>\n";
    return out.str();
}

}  // namespace sweep
