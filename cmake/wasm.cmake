# SPDX-License-Identifier: MIT
# The WebAssembly build: the format core and the web page's glue, one module
# without a C++ runtime (nothing in it throws, and it uses no library beyond
# wasi-libc's memory and string functions).
add_compile_options(-fno-exceptions -fno-rtti)

add_executable(cut_wasm ${CUT_FORMAT_SOURCES} web/wasm/cut_wasm.cpp)
target_include_directories(cut_wasm PRIVATE include src kernel)
# A library module (reactor): no main, _initialize runs the C runtime's set-up,
# the page calls the functions the glue exports by name.
target_link_options(cut_wasm PRIVATE -mexec-model=reactor -nostdlib++ -Wl,--strip-debug
  -Wl,--initial-memory=4194304 -Wl,--max-memory=4294967296)
set_target_properties(cut_wasm PROPERTIES SUFFIX .wasm)
