// SPDX-License-Identifier: MIT
#include "system_errors.h"

#include <system_error>

std::string systemMessage(int errorCode) {
    return std::error_code(errorCode, std::generic_category()).message();
}
