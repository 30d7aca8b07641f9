# The native (Linux) build: the stand-in kernel library, the filter library,
# the unit tests, the benchmarks and the tools.
option(CUT_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(CUT_BENCHMARKS "Build the benchmarks" ON)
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
target_include_directories(qzcore PUBLIC include src kernel)
target_compile_definitions(qzcore PRIVATE CUT_BUILDING_KERNEL)
set_target_properties(qzcore PROPERTIES CXX_VISIBILITY_PRESET hidden)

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

enable_testing()
find_package(GTest REQUIRED)
add_subdirectory(tests/unit)

if(CUT_BENCHMARKS AND NOT CUT_SANITIZE)
  find_package(benchmark REQUIRED)
  add_subdirectory(bench)
endif()

if(EXISTS ${PROJECT_SOURCE_DIR}/tools/cutconv/CMakeLists.txt)
  add_subdirectory(tools/cutconv)
endif()

option(CUT_FUZZ "Build the libFuzzer targets (clang only)" OFF)
if(CUT_FUZZ)
  add_subdirectory(tests/fuzz)
endif()
