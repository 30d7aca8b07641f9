# SPDX-License-Identifier: MIT
# The native (Linux) build: the stand-in kernel library, the filter library,
# the unit tests, the benchmarks and the tools. A user's build needs none of
# the test tools: -DBUILD_TESTING=OFF -DCUT_BENCHMARKS=OFF (preset package).
option(CUT_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(CUT_BENCHMARKS "Build the benchmarks (Google Benchmark)" ON)
option(BUILD_TESTING "Build the tests (GoogleTest, Python)" ON)
include(GNUInstallDirs)
if(CUT_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()

set(CMAKE_POSITION_INDEPENDENT_CODE ON)

# The C++ runtime linked into the programs and libraries that are installed
# (its names stay private to each): loading libstdc++.so and running its
# start-up took longer than the rest of cutconv's start. The sanitizers keep
# the shared runtime, whose allocation functions they replace.
function(cut_static_cxx_runtime target)
  if(NOT CUT_SANITIZE)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()

# The linker exports of each shared library: its prefixed names alone.
function(cut_export_only target map)
  target_link_options(${target} PRIVATE -Wl,--version-script=${map})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
endfunction()

# The format core, linked into the filter and the converter. Its one public
# folder is src/format, seen as "format/..." through a link in the build
# tree, so that what links it sees no other private header.
set(CUT_FORMAT_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include-format)
file(MAKE_DIRECTORY ${CUT_FORMAT_INCLUDE_DIR})
file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/format ${CUT_FORMAT_INCLUDE_DIR}/format SYMBOLIC)
add_library(cutformat STATIC ${CUT_FORMAT_SOURCES})
target_include_directories(cutformat PUBLIC include ${CUT_GENERATED_INCLUDE_DIR} ${CUT_FORMAT_INCLUDE_DIR})
set_target_properties(cutformat PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

# Stand-in kernel: the toolkit's services over POSIX files and malloc, plus
# the system's palette objects and global memory. Its public header is
# kernel/include/qzcore.h. The services are built once and linked twice:
# into the runtime that is installed, libqzcore.so, whose test hooks do
# nothing, and into qzcore_testing, a static library with the test controls
# (call log, fault injection), which only the tests link.
add_library(qzcore_services OBJECT
  kernel/files.cpp
  kernel/memory.cpp
  kernel/default_palette.cpp
  kernel/posix/os_file.cpp
  kernel/posix/palette_object.cpp
  kernel/posix/global_memory.cpp
)
target_include_directories(qzcore_services PRIVATE kernel kernel/include)
target_link_libraries(qzcore_services PRIVATE cutformat)
target_compile_definitions(qzcore_services PRIVATE CUT_BUILDING_KERNEL)
set_target_properties(qzcore_services PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

set(CUT_KERNEL_INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/kernel/include>
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>)

add_library(qzcore SHARED $<TARGET_OBJECTS:qzcore_services> kernel/no_test_hooks.cpp)
target_include_directories(qzcore PRIVATE kernel PUBLIC ${CUT_KERNEL_INTERFACE}
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set_target_properties(qzcore PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
# The lookup's case-variant choice is the format core's.
target_link_libraries(qzcore PRIVATE cutformat)
cut_export_only(qzcore ${PROJECT_SOURCE_DIR}/kernel/posix/qzcore.map)
cut_static_cxx_runtime(qzcore)

add_library(qzcore_testing STATIC $<TARGET_OBJECTS:qzcore_services> kernel/testing/call_log.cpp)
target_include_directories(qzcore_testing PRIVATE kernel PUBLIC ${CUT_KERNEL_INTERFACE}
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/kernel/testing>)
target_compile_definitions(qzcore_testing PRIVATE CUT_BUILDING_KERNEL)
target_link_libraries(qzcore_testing PRIVATE cutformat)

# The filter and its Linux platform as objects, so that the shared library and
# the unit tests are built from the same code.
add_library(cutcore OBJECT ${CUT_FILTER_SOURCES}
  src/platform/posix/lead_bytes.cpp
  src/platform/posix/guard.cpp
  src/platform/posix/palette_path.cpp
)
target_include_directories(cutcore PRIVATE src kernel/include)
target_link_libraries(cutcore PUBLIC cutformat)
set_target_properties(cutcore PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

add_library(cutflt SHARED $<TARGET_OBJECTS:cutcore>)
target_link_libraries(cutflt PRIVATE cutformat qzcore)
set_target_properties(cutflt PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
cut_export_only(cutflt ${PROJECT_SOURCE_DIR}/src/platform/posix/cutflt.map)
# What a host compiles against: the public headers only. A host also reaches
# the kernel's palette objects (to read and free the palette a load hands
# it), so the kernel's header and library come with the filter.
target_include_directories(cutflt INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<BUILD_INTERFACE:${CUT_GENERATED_INCLUDE_DIR}> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_link_libraries(cutflt INTERFACE qzcore)

if(BUILD_TESTING)
  enable_testing()
  find_package(GTest)
  if(NOT GTest_FOUND)
    message(FATAL_ERROR "The tests need GoogleTest (libgtest-dev); configure with -DBUILD_TESTING=OFF to build without them")
  endif()
  add_subdirectory(tests/unit)
endif()

if(CUT_BENCHMARKS AND NOT CUT_SANITIZE)
  find_package(benchmark)
  if(NOT benchmark_FOUND)
    message(FATAL_ERROR "The benchmarks need Google Benchmark (libbenchmark-dev); configure with -DCUT_BENCHMARKS=OFF to build without them")
  endif()
  add_subdirectory(bench)
endif()

if(EXISTS ${PROJECT_SOURCE_DIR}/tools/cutconv/CMakeLists.txt)
  add_subdirectory(tools/cutconv)
endif()

option(CUT_FUZZ "Build the libFuzzer targets (clang only)" OFF)
if(CUT_FUZZ)
  add_subdirectory(tests/fuzz)
endif()

include(cmake/install.cmake)
add_subdirectory(python)
if(BUILD_TESTING)
  add_subdirectory(tests/package)
endif()
