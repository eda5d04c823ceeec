#include "model/Text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace tarnwell {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

TEST(LossyUTF8, ReplacesEachIllFormedPartAndKeepsTheRest)
{
    struct Case {
        const char* what;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"Windows code page byte", "CL\x90 USB", "CL" + kFFFD + " USB"},
        {"valid text unchanged", "Caf\xC3\xA9 \xF0\x9F\x92\xBE", "Caf\xC3\xA9 \xF0\x9F\x92\xBE"},
        {"cut short at the end", "AB\xE2\x82", "AB" + kFFFD},
        {"cut short before ASCII", std::string("\xE2\x82") + "A", kFFFD + "A"},
        {"overlong slash", "\xC0\xAF", kFFFD + kFFFD},
        {"overlong three-byte", "\xE0\x80\xAF", kFFFD + kFFFD + kFFFD},
        {"surrogate", "\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
        {"above U+10FFFF", "\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
        {"lone continuation", "\x80x", kFFFD + "x"},
        {"Latin-1 e acute", "Caf\xE9", "Caf" + kFFFD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(validUTF8(c.in), c.in == c.out);
        const std::string decoded = lossyUTF8(c.in);
        EXPECT_EQ(decoded, c.out);
        EXPECT_TRUE(validUTF8(decoded));
        // What the JSON writer refuses (type_error 316) must never come out of here.
        EXPECT_NO_THROW((void)nlohmann::json(decoded).dump());
    }
}

TEST(EscapeControls, ControlCharactersBecomeVisibleEscapes)
{
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"\x1b[2J", "\\x1b[2J"},
        {"A\nB\tC\rD", "A\\x0aB\\x09C\\x0dD"},
        {std::string("N\0L", 3), "N\\x00L"},
        {"DEL\x7f", "DEL\\x7f"},
        {std::string("CSI\xC2\x9B") + "2J", "CSI\\u009b2J"},
        {"NEL\xC2\x85", "NEL\\u0085"},
        // Printable text beyond ASCII stays as it is, the no-break space (C2 A0) included.
        {"Caf\xC3\xA9\xC2\xA0\xC2\xB7", "Caf\xC3\xA9\xC2\xA0\xC2\xB7"},
        {"<s>DATA</s><!--", "<s>DATA</s><!--"},
        // Bidirectional controls: an override would show the rest of the line reversed.
        {"evil\xE2\x80\xAEtxt.exe", "evil\\u202etxt.exe"},
        {"\xE2\x81\xA6L\xE2\x81\xA9 \xE2\x80\x8F \xD8\x9C",
         "\\u2066L\\u2069 \\u200f \\u061c"},
        {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD",
         "\\u202a\\u202b\\u202c\\u202d"},
        // Neighbours that are no controls: the dash U+2014, the ellipsis U+2026, U+2070.
        {"a\xE2\x80\x94" "b\xE2\x80\xA6\xE2\x81\xB0", "a\xE2\x80\x94" "b\xE2\x80\xA6\xE2\x81\xB0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(escapeControls(c.in), c.out) << c.out;
    }
}

// A label shown in the window keeps its own direction and cannot reorder what stands around it.
TEST(IsolatedText, DropsBidiControlsAndIsolatesTextBeyondAscii)
{
    const std::string fsi = "\xE2\x81\xA8";
    const std::string pdi = "\xE2\x81\xA9";
    const std::pair<std::string, std::string> cases[] = {
        {"USB STICK", "USB STICK"},
        {"", ""},
        {"evil\xE2\x80\xAEtxt.exe", fsi + "eviltxt.exe" + pdi},
        {"\xE2\x81\xA9\xE2\x81\xA9", fsi + pdi},  // stray closers cannot end the isolate early
        {"\xD7\x92\xD7\x99\xD7\x91\xD7\x95\xD7\x99 1", fsi + "\xD7\x92\xD7\x99\xD7\x91\xD7\x95\xD7\x99 1" + pdi},
        {"Caf\xC3\xA9", fsi + "Caf\xC3\xA9" + pdi},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(isolatedText(in), out) << escapeControls(in);
    }
}

}  // namespace
}  // namespace tarnwell
