// SPDX-License-Identifier: MIT
// The lead-byte table on Linux: set directly, or from a locale's multibyte
// encoding.
#include "filter/platform.h"
#include "platform/posix/lead_bytes.h"

#include <gtest/gtest.h>

#include <locale.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<int> startBytes() {
    std::vector<int> bytes;
    for (int byte = 0; byte < 256; ++byte) {
        if (isLeadByte(static_cast<uint8_t>(byte))) {
            bytes.push_back(byte);
        }
    }
    return bytes;
}

class LeadBytes : public ::testing::Test {
  protected:
    // Back to the table of the environment's locale, as at load.
    void TearDown() override { setLeadBytesFromLocale(""); }
};

TEST_F(LeadBytes, SetLeadBytesReplacesTheWholeTable) {
    const uint8_t first[] = {0x81, 0xFE};
    setLeadBytes(first, 2);
    EXPECT_EQ(startBytes(), (std::vector<int>{0x81, 0xFE}));
    const uint8_t second[] = {0x00, 0x95};
    setLeadBytes(second, 2);
    EXPECT_EQ(startBytes(), (std::vector<int>{0x00, 0x95}));
    setLeadBytes(nullptr, 0);
    EXPECT_TRUE(startBytes().empty());
}

TEST_F(LeadBytes, UTF8AndSingleByteLocalesHaveNoStartBytes) {
    for (const char* name : {"C", "POSIX", "C.UTF-8"}) {
        SCOPED_TRACE(name);
        const uint8_t stale[] = {0x81};
        setLeadBytes(stale, 1);
        EXPECT_TRUE(setLeadBytesFromLocale(name));
        EXPECT_TRUE(startBytes().empty());
    }
}

TEST_F(LeadBytes, AMissingLocaleLeavesTheTableEmpty) {
    const uint8_t stale[] = {0x81};
    setLeadBytes(stale, 1);
    EXPECT_FALSE(setLeadBytesFromLocale("xx_NO.NOSUCHCODESET"));
    EXPECT_TRUE(startBytes().empty());
}

// GBK: every byte from 0x81 to 0xFE starts a character, and 0x5C can be a
// second byte. Made by `localedef -i zh_CN -f GBK zh_CN.GBK`; the native
// stage of the test script sets CUT_REQUIRE_GBK so that a missing locale
// fails there instead of skipping.
TEST_F(LeadBytes, GBKStartBytesAre0x81To0xFE) {
    const char* required = std::getenv("CUT_REQUIRE_GBK");
    bool mustRun = required != nullptr && std::strcmp(required, "1") == 0;
    locale_t gbk = newlocale(LC_CTYPE_MASK, "zh_CN.GBK", static_cast<locale_t>(0));
    if (gbk == static_cast<locale_t>(0)) {
        ASSERT_FALSE(mustRun) << "the locale zh_CN.GBK is not available";
        GTEST_SKIP() << "the locale zh_CN.GBK is not available";
    }
    freelocale(gbk);
    const char* before = setlocale(LC_CTYPE, nullptr);
    std::string processLocale = before != nullptr ? before : "";

    ASSERT_TRUE(setLeadBytesFromLocale("zh_CN.GBK"));
    std::vector<int> expected;
    for (int byte = 0x81; byte <= 0xFE; ++byte) {
        expected.push_back(byte);
    }
    EXPECT_EQ(startBytes(), expected);
    EXPECT_FALSE(isLeadByte(0x5C));
    EXPECT_FALSE(isLeadByte(0x80));
    EXPECT_FALSE(isLeadByte(0xFF));
    const char* after = setlocale(LC_CTYPE, nullptr);
    EXPECT_EQ(processLocale, after != nullptr ? after : "") << "the process's locale changed";
}

} // namespace
