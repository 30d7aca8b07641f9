// SPDX-License-Identifier: MIT
#include "cores.h"

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <thread>

namespace {

// The CPUs a quota of "QUOTA PERIOD" grants (rounded up), 0 for "max" or no
// quota file.
unsigned quotaCores(const std::string& path) {
    // The "e" in the mode opens the file close-on-exec, so a child process does not inherit it.
    FILE* file = fopen(path.c_str(), "re");
    if (file == nullptr) {
        return 0;
    }
    char quota[32] = {};
    unsigned long long period = 0;
    const int got = fscanf(file, "%31s %llu", quota, &period);
    fclose(file);
    char* end = nullptr;
    const unsigned long long microseconds = strtoull(quota, &end, 10);
    // "max" holds no digits, so strtoull leaves end at quota and the result is 0, no limit. The
    // tests on got and period also keep a zero divisor from the line below.
    if (got != 2 || end == quota || *end != '\0' || period == 0 || microseconds == 0) {
        return 0;
    }
    // A quota of 150000 with a period of 100000 gives 249999 / 100000 = 2.
    return static_cast<unsigned>((microseconds + period - 1) / period);
}

} // namespace

unsigned availableCores(const std::string& cgroupCpuMax) {
    unsigned cores = 0;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        cores = static_cast<unsigned>(CPU_COUNT(&set));
    }
    // This is reached when the affinity call fails; hardware_concurrency may itself return 0,
    // which the last line turns into 1.
    if (cores == 0) {
        cores = std::thread::hardware_concurrency();
    }
    const unsigned quota = quotaCores(cgroupCpuMax);
    if (quota != 0 && quota < cores) {
        cores = quota;
    }
    return cores == 0 ? 1 : cores;
}
