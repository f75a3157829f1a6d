// Bytes from outside shown as text: the one helper behind the console lines and listings.
#include "platform/printable.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

namespace {

// Each form a console line or listing uses, on bytes that exercise every rule.
TEST(Printable, EveryFormOnTheSameBytes) {
    const std::string bytes("ab \\\x01\xff\n\r\0z", 10);
    struct Case {
        const char* form;
        unsigned options;
        const char* shown;
    };
    const Case cases[] = {
        {"plain", 0, "ab \\x5C\\x01\\xFF\\x0A\\x0D\\x00z"},
        {"fixed field", plat::kStopAtZero, "ab \\x5C\\x01\\xFF\\x0A\\x0D"},
        {"package tag in a listing", plat::kStopAtZero | plat::kEscapeBlank,
         "ab\\x20\\x5C\\x01\\xFF\\x0A\\x0D"},
        {"size file line", plat::kDropLineEnds | plat::kBackslashAsIs, "ab \\\\x01\\xFF\\x00z"},
        {"damage line", plat::kStopAtZero | plat::kQuestionMarks, "ab \\????"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.form);
        EXPECT_EQ(plat::PrintableString(bytes.data(), bytes.size(), c.options), c.shown);
        char out[64];
        EXPECT_EQ(plat::Printable(bytes.data(), bytes.size(), c.options, out, sizeof out),
                  std::strlen(c.shown));
        EXPECT_STREQ(out, c.shown);
    }
}

// A buffer too small ends the text before the first form that does not fit, never inside
// an escape; the text is always terminated.
TEST(Printable, ABufferTooSmallEndsBeforeAnEscape) {
    const char bytes[] = "ab\x01z";
    const std::pair<size_t, const char*> sizes[] = {
        {1, ""}, {3, "ab"}, {6, "ab"}, {7, "ab\\x01"}, {8, "ab\\x01z"}};
    for (const auto& [size, shown] : sizes) {
        char out[16];
        std::memset(out, 'X', sizeof out);
        EXPECT_EQ(plat::Printable(bytes, 4, 0, out, size), std::strlen(shown)) << size;
        EXPECT_STREQ(out, shown) << size;
    }
}

}  // namespace
