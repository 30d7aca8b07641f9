// SPDX-License-Identifier: MIT
// Linux turns no memory-access fault into something a load could catch and
// survive, so the guard only runs the body.
#include "filter/platform.h"

int32_t runGuarded(int32_t (*body)(void*), void (*release)(void*), void* context) {
    (void)release;
    return body(context);
}
