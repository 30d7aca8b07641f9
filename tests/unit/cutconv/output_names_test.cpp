// SPDX-License-Identifier: MIT
// The converter's comparison of output names: ASCII letters fold, nothing
// else does.
#include "output_names.h"

#include <gtest/gtest.h>

namespace {

TEST(OutputNames, AsciiLettersFoldAtBothEndsOfTheAlphabetAndNothingBeside) {
    // '@' and '[' sit just outside 'A'..'Z'; '`' and '{' outside 'a'..'z'.
    EXPECT_EQ(asciiLowerCase("AZaz@[`{"), "azaz@[`{");
    EXPECT_EQ(asciiLowerCase("LOGO.PAL"), "logo.pal");
    EXPECT_EQ(asciiLowerCase("\xC3\x80.PAL"), "\xC3\x80.pal"); // UTF-8 stays as it is
    EXPECT_TRUE(sameOutput("dir/LOGO.Z", "dir/logo.z"));
    EXPECT_FALSE(sameOutput("dir/logo[", "dir/logo{"));
}

} // namespace
