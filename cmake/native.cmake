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

# Stand-in kernel: the toolkit's services over POSIX files and malloc, plus
# the system's palette objects and global memory, and the test controls.
add_library(qzcore SHARED
  kernel/files.cpp
  kernel/memory.cpp
  kernel/default_palette.cpp
  kernel/call_log.cpp
  kernel/posix/os_file.cpp
  kernel/posix/palette_object.cpp
  kernel/posix/global_memory.cpp
)
# The declarations are the build's own; an installed host uses the public
# headers of cutflt::cutflt.
target_include_directories(qzcore PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src> $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/kernel>)
target_compile_definitions(qzcore PRIVATE CUT_BUILDING_KERNEL)
# The case-variant choice of the lookup is the format core's.
target_link_libraries(qzcore PRIVATE cutformat)
set_target_properties(qzcore PROPERTIES CXX_VISIBILITY_PRESET hidden
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})

# The format core, linked into the filter and the converter.
add_library(cutformat STATIC ${CUT_FORMAT_SOURCES})
target_include_directories(cutformat PUBLIC include src)
set_target_properties(cutformat PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

# The filter and its Linux platform as objects, so that the shared library and
# the unit tests are built from the same code.
add_library(cutcore OBJECT ${CUT_FILTER_SOURCES}
  src/platform/posix/lead_bytes.cpp
  src/platform/posix/guard.cpp
  src/platform/posix/palette_path.cpp
)
target_link_libraries(cutcore PUBLIC cutformat)
set_target_properties(cutcore PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

add_library(cutflt SHARED $<TARGET_OBJECTS:cutcore>)
target_link_libraries(cutflt PRIVATE cutformat qzcore)
set_target_properties(cutflt PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
# What a host compiles against: the public headers only.
target_include_directories(cutflt INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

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
