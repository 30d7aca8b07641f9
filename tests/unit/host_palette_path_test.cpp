// SPDX-License-Identifier: MIT
#include "cutflt/filter.h"
#include "platform/posix/lead_bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

class HostPalettePath : public ::testing::Test {
  protected:
    void SetUp() override { setLeadBytes(nullptr, 0); }
    void TearDown() override { setLeadBytes(nullptr, 0); }
};

// fltPalettePath into a buffer of size bytes, filled with 0x7F first; the
// text up to the first zero, or "<untouched>" when no zero was written. The
// buffer is larger than size: what lies past size must stay 0x7F.
std::string palettePath(const std::string& imagePath, uint32_t size, int32_t& result) {
    char buffer[400];
    std::memset(buffer, 0x7F, sizeof buffer);
    result = fltPalettePath(imagePath.c_str(), buffer, size);
    // Nothing past the size given, not even one byte after the terminator.
    for (size_t i = size; i < sizeof buffer; ++i) {
        if (buffer[i] != 0x7F) {
            ADD_FAILURE() << imagePath << ": byte " << i << " written, past the " << size
                          << " given";
            break;
        }
    }
    const void* end = std::memchr(buffer, 0, sizeof buffer);
    if (end == nullptr) {
        return "<untouched>";
    }
    EXPECT_LT(static_cast<const char*>(end) - buffer, static_cast<long>(size)) << imagePath;
    return buffer;
}

TEST_F(HostPalettePath, GivesTheFiltersNameWithItsLeadBytes) {
    int32_t result = 0;
    EXPECT_EQ(palettePath("/pics/logo.cut", 400, result), "/pics/logo.PAL");
    EXPECT_EQ(result, 1);
    const uint8_t shiftJisLead = 0x95;
    setLeadBytes(&shiftJisLead, 1);
    EXPECT_EQ(palettePath("a.b\x95\x5C"
                          "c",
                          400, result),
              "a.PAL");
    EXPECT_EQ(result, 1);
}

TEST_F(HostPalettePath, RefusesWhatDoesNotFitAndWritesNothingPastTheBuffer) {
    struct Case {
        std::string imagePath;
        uint32_t size;
        int32_t result;
        std::string written;
    };
    const Case cases[] = {
        {"x/logo.cut", 11, 1, "x/logo.PAL"},            // the name and its zero exactly
        {"logo.cut", 9, 1, "logo.PAL"},                 // the same, without a folder
        {"x/logo.cut", 10, 0, ""},                      // one byte short
        {"x/logo.cut", 1, 0, ""},                       // room for the zero only
        {"x/logo.cut", 0, 0, "<untouched>"},            // no room at all
        {std::string(300, 'd') + "/x.cut", 400, 0, ""}, // the filter names no palette file
    };
    for (const Case& c : cases) {
        int32_t result = -1;
        EXPECT_EQ(palettePath(c.imagePath, c.size, result), c.written) << c.size;
        EXPECT_EQ(result, c.result) << c.size;
    }
}

} // namespace
