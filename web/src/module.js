// SPDX-License-Identifier: MIT
// The format core's WebAssembly module, compiled once on the page's thread;
// the page instantiates it and sends it to each worker.
import wasmBytes from '../../build/wasm/cut_wasm.wasm';

export function compileModule() {
  return WebAssembly.compile(wasmBytes);
}
