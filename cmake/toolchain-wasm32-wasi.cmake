# SPDX-License-Identifier: MIT
# Builds for WebAssembly (wasm32-wasi) with Debian's clang 14, lld and
# wasi-libc (packages clang, lld-14, wasi-libc, libc++-14-dev-wasm32 for the
# C++ headers, libclang-rt-14-dev-wasm32 for the compiler's builtins).
# CMake has no WASI platform of its own; Generic with the wasm32 processor.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR wasm32)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET wasm32-wasi)
set(CMAKE_CXX_COMPILER_TARGET wasm32-wasi)
# Debian puts the wasi-libc headers in /usr/include/wasm32-wasi and its
# libraries in /usr/lib/wasm32-wasi, which clang finds from the sysroot /usr.
set(CMAKE_SYSROOT /usr)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
