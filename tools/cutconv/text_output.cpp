// SPDX-License-Identifier: MIT
#include "text_output.h"

#include "interrupts.h"

#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

namespace {

// Makes text fit for a terminal and writes report lines to standard output. printable copies plain
// ASCII and whole UTF-8 sequences accepted by utf8Length, and escapes the rest byte by byte. The
// output functions hand a broken pipe to stopForBrokenPipe; other write failures surface through
// flushOutput.
void escape(std::string& out, unsigned char byte) {
    static const char digits[] = "0123456789abcdef";
    out += "\\x";
    out += digits[byte >> 4];
    out += digits[byte & 15];
}

// The length of the valid UTF-8 sequence at text[at] (a code point that is
// no C1 control), or 0.
size_t utf8Length(const std::string& text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t length = 0;
    uint32_t point = 0;
    // Leads 0xC0 and 0xC1 could only begin overlong forms, and those above 0xF4 only points past
    // 0x10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        point = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        point = lead & 0x07;
    } else {
        return 0;
    }
    if (at + length > text.size()) {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            return 0;
        }
        // Each continuation byte adds six bits: C3 80 gives 3 << 6 | 0 = 0xC0, "À".
        point = point << 6 | (byte(at + i) & 0x3F);
    }
    const bool overlong = (length == 3 && point < 0x800) || (length == 4 && point < 0x10000);
    const bool invalid = point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF);
    // C2 9B is well-formed but decodes to the control 0x9B, so printable writes it as \xc2\x9b.
    const bool control = point >= 0x80 && point <= 0x9F;
    return overlong || invalid || control ? 0 : length;
}

} // namespace

std::string printable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte >= 0x20 && byte < 0x7f) {
            out += text[at++];
        } else if (byte == '\n') {
            out += "\\n";
            ++at;
        } else if (byte == '\t') {
            out += "\\t";
            ++at;
        } else if (byte == '\r') {
            out += "\\r";
            ++at;
        } else if (const size_t length = byte >= 0x80 ? utf8Length(text, at) : 0) {
            out.append(text, at, length);
            at += length;
        } else {
            // Escapes one byte only, so the next is judged afresh: E2 41 becomes \xe2A.
            escape(out, byte);
            ++at;
        }
    }
    return out;
}

void stopIfOutputGone() {
    pollfd output{STDOUT_FILENO, POLLOUT, 0};
    // A zero timeout keeps this from blocking; poll reports POLLERR whether or not it was asked
    // for.
    if (poll(&output, 1, 0) == 1 && (output.revents & POLLERR)) {
        stopForBrokenPipe();
    }
}

void printLine(const std::string& line) {
    if (fputs(line.c_str(), stdout) == EOF || putchar('\n') == EOF) {
        // Other errors are not reported here, but they leave the stream's error flag set for
        // flushOutput to find.
        if (errno == EPIPE) {
            stopForBrokenPipe();
        }
    }
}

bool flushOutput() {
    // ferror catches an earlier failed write even when this flush succeeds.
    if (fflush(stdout) == 0 && !ferror(stdout)) {
        return true;
    }
    if (errno == EPIPE) {
        stopForBrokenPipe();
    }
    // errno may no longer describe the write that failed, so the pipe itself is asked.
    stopIfOutputGone();
    return false;
}
