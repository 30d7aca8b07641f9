// SPDX-License-Identifier: MIT
// Reads the version resource of a DLL the way Explorer and installers do
// (GetFileVersionInfo, VerQueryValue) and compares its fixed file and product
// versions, its string versions and its description with the ones expected.
//
// Usage: version_info DLL VERSION DESCRIPTION   (VERSION as MAJOR.MINOR.PATCH)
#include <windows.h>

#include <stdio.h>
#include <string.h>
#include <vector>

namespace {

// Raised by expect and read once at the end of main, so one run reports every mismatch instead of
// stopping at the first.
int failures = 0;

void expect(bool holds, const char* what, const char* found, const char* wanted) {
    if (!holds) {
        printf("FAIL %s: '%s', expected '%s'\n", what, found, wanted);
        ++failures;
    }
}

// Looks only in the 040904B0 string table, so a string stored under another language counts as
// absent. An absent or zero-length value comes back as "", which the caller's comparison then
// reports as what was found. The result otherwise points into info, so info must outlive it and
// must not be resized.
const char* stringValue(std::vector<char>& info, const char* name) {
    char query[128];
    snprintf(query, sizeof query, "\\StringFileInfo\\040904B0\\%s", name);
    void* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(info.data(), query, &value, &length) || length == 0) {
        return "";
    }
    return static_cast<const char*>(value);
}

void expectVersion(const char* what, DWORD high, DWORD low, const char* wanted) {
    char found[64];
    snprintf(found, sizeof found, "%u.%u.%u.%u", unsigned{HIWORD(high)}, unsigned{LOWORD(high)},
             unsigned{HIWORD(low)}, unsigned{LOWORD(low)});
    char full[64];
    // The fixed versions have four parts and the argument three, so the fourth must be 0.
    snprintf(full, sizeof full, "%s.0", wanted);
    expect(strcmp(found, full) == 0, what, found, full);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: version_info DLL VERSION DESCRIPTION\n");
        // Wrong usage exits with 2, which tells it apart from a failed check, 1.
        return 2;
    }
    const char* dll = argv[1];
    const char* version = argv[2];
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeA(dll, &handle);
    if (size == 0) {
        printf("FAIL %s has no version resource (error %lu)\n", dll, GetLastError());
        return 1;
    }
    std::vector<char> info(size);
    if (!GetFileVersionInfoA(dll, 0, size, info.data())) {
        printf("FAIL cannot read the version resource of %s (error %lu)\n", dll, GetLastError());
        return 1;
    }
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // The root block is a pointer into info, not a copy. Its length is tested before dwSignature
    // is read, so a short block is never read as the whole structure.
    if (!VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length) ||
        length < sizeof(VS_FIXEDFILEINFO) || fixed->dwSignature != VS_FFI_SIGNATURE) {
        printf("FAIL %s: no fixed file information\n", dll);
        return 1;
    }
    expectVersion("file version", fixed->dwFileVersionMS, fixed->dwFileVersionLS, version);
    expectVersion("product version", fixed->dwProductVersionMS, fixed->dwProductVersionLS, version);
    expect(fixed->dwFileType == VFT_DLL, "file type",
           fixed->dwFileType == VFT_DLL ? "DLL" : "other", "DLL");
    // Unlike the fixed versions, the string versions must equal the argument exactly, without a
    // trailing ".0".
    const char* fileVersion = stringValue(info, "FileVersion");
    expect(strcmp(fileVersion, version) == 0, "FileVersion", fileVersion, version);
    const char* productVersion = stringValue(info, "ProductVersion");
    expect(strcmp(productVersion, version) == 0, "ProductVersion", productVersion, version);
    const char* description = stringValue(info, "FileDescription");
    expect(strcmp(description, argv[3]) == 0, "FileDescription", description, argv[3]);
    if (failures != 0) {
        return 1;
    }
    printf("%s: version %s, \"%s\"\n", dll, version, description);
    return 0;
}
