/* SPDX-License-Identifier: MIT */
// How many processors this process may run on: the CPUs its affinity mask
// allows, fewer when a cgroup's CPU quota (cpu.max) grants less.
#pragma once

#include <string>

// At least 1. cgroupCpuMax names the quota file (tests point it elsewhere).
unsigned availableCores(const std::string& cgroupCpuMax = "/sys/fs/cgroup/cpu.max");
