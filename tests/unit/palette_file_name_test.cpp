// SPDX-License-Identifier: MIT
#include "filter/palette_file.h"
#include "platform/posix/lead_bytes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Lead bytes of code page 932 (Shift_JIS).
std::vector<uint8_t> shiftJisLeadBytes() {
    std::vector<uint8_t> bytes;
    for (int b = 0x81; b <= 0x9F; ++b) {
        bytes.push_back(static_cast<uint8_t>(b));
    }
    for (int b = 0xE0; b <= 0xFC; ++b) {
        bytes.push_back(static_cast<uint8_t>(b));
    }
    return bytes;
}

class PaletteFileName : public ::testing::Test {
  protected:
    void SetUp() override { setLeadBytes(nullptr, 0); }
    void TearDown() override { setLeadBytes(nullptr, 0); }

    static std::string derive(const std::string& imagePath) {
        char palettePath[PAL_PATH_SIZE];
        std::memset(palettePath, 0x7F, sizeof palettePath);
        if (!filterPaletteFileName(imagePath.c_str(), palettePath)) {
            EXPECT_EQ(palettePath[0], '\0');
            return "<refused>";
        }
        return palettePath;
    }
};

struct PathCase {
    const char* imagePath;
    const char* palettePath;
};

TEST_F(PaletteFileName, SingleByteCodePage) {
    const PathCase cases[] = {
        {"C:\\PICTS\\LOGO.CUT", "C:\\PICTS\\LOGO.PAL"}, // extension replaced
        {"logo.cut", "logo.PAL"},                       // ".PAL" in capitals, base unchanged
        {"D:logo.cut", "D:logo.PAL"},                   // drive without directory
        {"/home/pics/logo.cut", "/home/pics/logo.PAL"}, // a slash separates too
        {"C:\\V1.2\\logo", "C:\\V1.2\\logo.PAL"},       // a dot in the directory is no extension
        {"a.b.cut", "a.b.PAL"},                         // the last dot starts the extension
        {"name.", "name.PAL"},                          // an extension that is only a dot
        {"/pics/.cut", "/pics/.PAL"},                   // a base name starting with a dot is empty
        {"", ".PAL"},                                   // no drive in an empty path
        {"C", "C.PAL"},                                 // one byte: no drive
        {"dir/sub\\x.y/name", "dir/sub\\x.y/name.PAL"}, // mixed separators
        {"\x95\\c.cut", "\x95\\c.PAL"},                 // 5C is a separator without lead bytes
    };
    for (const PathCase& c : cases) {
        EXPECT_EQ(derive(c.imagePath), c.palettePath) << "image path: " << c.imagePath;
    }
}

TEST_F(PaletteFileName, SecondByteOfDoubleByteCharacterIsNeverASeparatorOrDot) {
    const std::string path = "a.b\x95\x5C"
                             "c"; // a, dot, b, the character 95 5C, c
    EXPECT_EQ(derive(path), path + ".PAL");

    const std::vector<uint8_t> lead = shiftJisLeadBytes();
    setLeadBytes(lead.data(), lead.size());
    const PathCase cases[] = {
        {"a.b\x95\x5C"
         "c",
         "a.PAL"},                                  // 5C inside a character separates nothing
        {"dir\\\x95\x5C.cut", "dir\\\x95\x5C.PAL"}, // but a real backslash still does
        {"x\x81.y", "x\x81.y.PAL"},                 // nor is a second byte 2E a dot
        {"pics/ab\x95", "pics/ab\x95.PAL"},         // a start byte right before the end
        {"C:\\\x95\x5C\x95\x5C.cut", "C:\\\x95\x5C\x95\x5C.PAL"},
    };
    for (const PathCase& c : cases) {
        EXPECT_EQ(derive(c.imagePath), c.palettePath) << "image path: " << c.imagePath;
    }
}

TEST_F(PaletteFileName, PathThatWouldNotFitIsRefusedNeverCut) {
    const std::string name255(251, 'n');
    // Drive, directory and base name of exactly 255 bytes: a palette path of 259.
    const std::string fits = "C:\\d\\" + name255.substr(0, 250) + ".cut";
    const std::string derived = derive(fits);
    EXPECT_EQ(derived.size(), 259u);
    EXPECT_EQ(derived, "C:\\d\\" + name255.substr(0, 250) + ".PAL");

    EXPECT_EQ(derive("C:\\d\\" + name255.substr(0, 251) + ".cut"), "<refused>");
    EXPECT_EQ(derive(std::string(300, 'd') + "/x.cut"), "<refused>");
    EXPECT_EQ(derive("x/" + std::string(256, 'b')), "<refused>");
    // A long extension is dropped, whatever its length.
    EXPECT_EQ(derive("x/base." + std::string(1000, 'e')), "x/base.PAL");
}

TEST_F(PaletteFileName, RealGbkLocaleDoesNotSplitACharacterEndingIn5C) {
    if (!setLeadBytesFromLocale("zh_CN.GBK")) {
        if (std::getenv("CUT_REQUIRE_GBK") != nullptr) {
            FAIL() << "locale zh_CN.GBK is not available";
        }
        GTEST_SKIP() << "locale zh_CN.GBK is not available";
    }
    // 81 5C is one GBK character; its 5C is no separator.
    EXPECT_EQ(derive("a.b\x81\x5C"
                     "c"),
              "a.PAL");
    EXPECT_EQ(derive("pics/\x81\x5Cname.cut"), "pics/\x81\x5Cname.PAL");
}

} // namespace
