# SPDX-License-Identifier: MIT
# Shared by the stages: the number of build jobs ($CUT_JOBS, or else the
# number of processors), and the CUT_REQUIRE_GBK switch that makes the GBK
# lead-byte tests run rather than skip once the locale is there
# (scripts/setup-debian.sh builds it).
jobs=${CUT_JOBS:-$(nproc)}
# The converter's tests read every CUT file it writes back with ImageMagick
# and GraphicsMagick, which scripts/setup-debian.sh installs: missing, they
# fail the run instead of being skipped.
export CUT_REQUIRE_OTHER_READERS=1
if locale -a 2>/dev/null | grep -ix 'zh_CN\.gbk' >/dev/null; then
  export CUT_REQUIRE_GBK=1
fi
