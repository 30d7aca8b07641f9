# SPDX-License-Identifier: MIT
# The 32-bit Windows build (cross-compiled with cmake/toolchain-i686-w64-mingw32.cmake):
# cutflt.dll, the stand-in QZCORE.dll and the ABI test host, all in the top of
# the build directory so that the host finds both libraries beside it.
if(NOT CMAKE_SIZEOF_VOID_P EQUAL 4)
  message(FATAL_ERROR "The Windows filter is a 32-bit DLL; use cmake/toolchain-i686-w64-mingw32.cmake")
endif()

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
set(CMAKE_SHARED_LIBRARY_PREFIX "")
# Keeps windows.h from declaring the RPC typedef byte, which shadows names.
add_compile_definitions(WIN32_LEAN_AND_MEAN)

set(CUT_WIN32_DIR ${PROJECT_SOURCE_DIR}/src/platform/win32)

find_program(CUT_DLLTOOL NAMES ${CMAKE_DLLTOOL} i686-w64-mingw32-dlltool REQUIRED)

# No C++ runtime DLL beside a host: libgcc and libstdc++ go into each binary.
set(CUT_STATIC_RUNTIME -static-libgcc -static-libstdc++)

# The kernel's one ordinal table.
set(CUT_QZCORE_DEF ${PROJECT_SOURCE_DIR}/kernel/win32/qzcore.def)

# The kernel as the filter imports it: by ordinal only.
set(CUT_QZCORE_IMPORT ${CMAKE_BINARY_DIR}/libqzcore_import.a)
add_custom_command(OUTPUT ${CUT_QZCORE_IMPORT}
  COMMAND ${CUT_DLLTOOL} --input-def ${CUT_QZCORE_DEF} --dllname QZCORE.dll
          --output-lib ${CUT_QZCORE_IMPORT}
  DEPENDS ${CUT_QZCORE_DEF}
  COMMENT "Import library of QZCORE.dll (by ordinal)")
add_custom_target(qzcore_import DEPENDS ${CUT_QZCORE_IMPORT})

# The stand-in kernel, exporting the services by ordinal alone and the test
# controls by name. Its palettes are GDI's own. It exists for the tests and
# is never shipped (a host has the toolkit's own kernel), so it keeps the
# controls.
add_library(qzcore SHARED
  kernel/files.cpp
  kernel/memory.cpp
  kernel/default_palette.cpp
  kernel/testing/call_log.cpp
  kernel/win32/os_file.cpp
  ${CUT_QZCORE_DEF}
)
set_target_properties(qzcore PROPERTIES OUTPUT_NAME QZCORE)
target_include_directories(qzcore PRIVATE include src kernel kernel/include)
target_compile_definitions(qzcore PRIVATE CUT_BUILDING_KERNEL)
target_link_options(qzcore PRIVATE ${CUT_STATIC_RUNTIME} -Wl,--kill-at)
target_link_libraries(qzcore PRIVATE gdi32)

# The filter: the portable core and the Windows platform pieces, with the
# version resource that Explorer and installers show.
enable_language(RC)
set(CUT_DLL_DESCRIPTION "CUT image filter")
configure_file(src/platform/win32/cutflt.rc.in ${PROJECT_BINARY_DIR}/cutflt.rc @ONLY)
add_library(cutflt SHARED
  ${CUT_FORMAT_SOURCES}
  ${CUT_FILTER_SOURCES}
  src/platform/win32/dll_main.cpp
  src/platform/win32/guard.cpp
  src/platform/win32/lead_bytes.cpp
  src/platform/win32/system_palette.cpp
  src/platform/win32/cutflt.def
  ${PROJECT_BINARY_DIR}/cutflt.rc
)
target_include_directories(cutflt PRIVATE include src kernel/include)

target_compile_options(cutflt PRIVATE -fno-exceptions -fno-rtti)
target_link_options(cutflt PRIVATE ${CUT_STATIC_RUNTIME})
add_dependencies(cutflt qzcore_import)
target_link_libraries(cutflt PRIVATE ${CUT_QZCORE_IMPORT} gdi32 kernel32)

# The ABI test host: loads cutflt.dll as a host does and builds the records
# byte by byte.
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/abi/wine.sh)
add_executable(abi_host tests/abi/abi_host.cpp)
target_include_directories(abi_host PRIVATE include src kernel/include kernel/testing)
target_link_options(abi_host PRIVATE -static)
target_link_libraries(abi_host PRIVATE gdi32)
add_dependencies(abi_host cutflt qzcore)

# The row decoder's kernels as this build compiles them, against a reference.
add_executable(unpack_host tests/abi/unpack_host.cpp ${CUT_FORMAT_SOURCES})
target_include_directories(unpack_host PRIVATE include src tests/support)
target_link_options(unpack_host PRIVATE -static)
add_test(NAME abi.unpackKernels COMMAND unpack_host)
set_tests_properties(abi.unpackKernels PROPERTIES RUN_SERIAL ON TIMEOUT 600)

# The decoder kernels' speed as this build compiles them (a benchmark, run by
# hand: wine build/win32/unpack_timing.exe).
add_executable(unpack_timing bench/unpack_timing.cpp ${CUT_FORMAT_SOURCES})
target_include_directories(unpack_timing PRIVATE include src bench)
target_link_options(unpack_timing PRIVATE -static)

# The ABI host under Wine, once under a single-byte ANSI code page (1252) and
# once under code page 932. Wine takes its ANSI code page from the Unix locale:
# C.UTF-8 gives 1252 and ja_JP.UTF-8 gives 932 (under plain C, Wine cannot
# name files outside ASCII).
enable_testing()
foreach(codePage 1252 932)
  if(codePage EQUAL 932)
    set(locale ja_JP.UTF-8)
  else()
    set(locale C.UTF-8)
  endif()
  add_test(NAME abi.codePage${codePage} COMMAND abi_host --code-page ${codePage})
  set_tests_properties(abi.codePage${codePage} PROPERTIES
    ENVIRONMENT "LC_ALL=${locale}" RUN_SERIAL ON TIMEOUT 600)
endforeach()
# The DLL's version resource as Windows reads it.
add_executable(version_info tests/abi/version_info.cpp)
target_link_options(version_info PRIVATE -static)
target_link_libraries(version_info PRIVATE version)
add_dependencies(version_info cutflt)
add_test(NAME abi.versionResource
  COMMAND version_info $<TARGET_FILE_NAME:cutflt> ${PROJECT_VERSION} "${CUT_DLL_DESCRIPTION}")
set_tests_properties(abi.versionResource PROPERTIES RUN_SERIAL ON TIMEOUT 600)
add_test(NAME abi.peTables
  COMMAND bash ${PROJECT_SOURCE_DIR}/tests/abi/check_pe_tables.sh $<TARGET_FILE:cutflt> ${CUT_QZCORE_DEF})
# The README's by-hand build of the DLL, run as written.
add_test(NAME abi.readmeBuild
  COMMAND bash ${PROJECT_SOURCE_DIR}/tests/abi/check_readme_build.sh ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR})
set_tests_properties(abi.readmeBuild PROPERTIES RUN_SERIAL ON TIMEOUT 600)


# The example host for integrators (examples/cut_host.c): plain C, loading
# cutflt.dll as a host does; run under Wine like the ABI host.
add_executable(cut_example examples/cut_host.c)
target_include_directories(cut_example PRIVATE include)
target_link_options(cut_example PRIVATE -static-libgcc)
target_link_libraries(cut_example PRIVATE gdi32)
add_dependencies(cut_example cutflt qzcore)
add_test(NAME example.host COMMAND cut_example example-files/EXAMPLE.CUT)
set_tests_properties(example.host PROPERTIES
  ENVIRONMENT "LC_ALL=C.UTF-8" RUN_SERIAL ON TIMEOUT 600
  PASS_REGULAR_EXPRESSION "pixels identical, palette of 256 colours identical")
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/example-files)

# What an integrator gets (cpack -G ZIP): cmake/packaging.cmake.
add_test(NAME package.zip
  COMMAND bash ${PROJECT_SOURCE_DIR}/tests/package/check_zip.sh ${CMAKE_BINARY_DIR} ${CUT_QZCORE_DEF})
set_tests_properties(package.zip PROPERTIES RUN_SERIAL ON TIMEOUT 600)
