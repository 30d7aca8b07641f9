/* SPDX-License-Identifier: MIT */
// What the converter prints, on standard output (reports) and standard error
// (messages): one path for every command. Names are escaped on the way, so
// that none can split a line, forge one, or drive the terminal.
#pragma once

#include <string>

// text with what a terminal would act on written out: \n, \t, \r, and \xHH
// for the other control bytes (DEL and the C1 controls included) and for
// every byte that is not part of valid UTF-8. Printable UTF-8 (such as "À")
// stays as it is.
std::string printable(const std::string& text);

// Writes line and a line end to standard output. A reader that went away
// ends the process, quietly, as SIGPIPE would (stopForBrokenPipe).
void printLine(const std::string& line);

// Flushes standard output, under the same rule; false when what was written
// was lost for another reason.
bool flushOutput();

// Ends the process as printLine does when standard output is a pipe whose
// reader went away; for writers that learn of a failure some other way.
void stopIfOutputGone();
