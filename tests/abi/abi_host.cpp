// SPDX-License-Identifier: MIT
// The ABI test host: loads cutflt.dll as the toolkit does (LoadLibrary, entry
// points by ordinal), builds every record as raw bytes at the documented
// offsets, and supplies __stdcall callbacks and conversion routines that record
// their arguments. Nothing here comes from the public host header: this host is
// the check on it. The stand-in QZCORE.dll beside the filter supplies the call
// log, the live counts and the fault controls.
//
// Usage: abi_host [--code-page N]   (fails unless the ANSI code page is N)
// Prints one line per failed check and ends with "N passed, N failed".
#include "kernel_control.h" // the stand-in's controls only

#include <windows.h>

#include <algorithm>
#include <setjmp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Checks.

int passed = 0;
// main turns any count but zero into exit status 1.
int failed = 0;
// Only the pointer is kept, so a name has to live as long as checks may print it. The tests point
// it at string literals, directly or through their case tables.
const char* currentTest = "";

// Counts and reports but never stops the test, so one run can show several failures. A caller that
// goes on to index what it has just checked needs an if of its own, as the size checks before
// log[0] and beginCalls[0] show. A plain condition leaves got and want at 0 in the printed line.
void check(bool ok, const char* what, long long got = 0, long long want = 0) {
    if (ok) {
        ++passed;
        return;
    }
    ++failed;
    printf("FAIL %s: %s (got %lld, want %lld)\n", currentTest, what, got, want);
}

// Both sides widen to 64 bits before the comparison. A negative int32_t stays negative while a
// uint32_t stays positive, so status -9 and the unsigned value 0xFFFFFFF7 do not compare equal.
void checkEqual(long long got, long long want, const char* what) {
    check(got == want, what, got, want);
}

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Record layouts, from the documentation, as byte offsets.

constexpr uint8_t UNTOUCHED = 0xA5; // fill of the host's own bytes

namespace InfoRequest {
// Bytes 0 to 3 and 12 to 15 belong to no field named here; they keep the fill, and testInfo
// compares all 16 bytes after the call.
constexpr size_t fileHandle = 4, fileInfo = 8, size = 16;
}
namespace FileInfo {
// The fields leave gaps, for example bytes 4 to 19 and 32 to 35. testInfo requires the gaps to
// keep their fill, so a wrong offset in the filter shows up twice: in the field and in the gap.
constexpr size_t format = 0, width = 20, height = 24, bitsPerPixel = 28, imageBytes = 36,
                 auxByte = 40, auxValueA = 60, auxValueB = 64, size = 96;
}
namespace LoadRequest {
// runLoad fills these five fields; the rest of the 128 bytes reach the filter as UNTOUCHED.
constexpr size_t fileName = 0, bitmap = 4, rowCallback = 8, userData = 12, callbackContext = 92,
                 size = 128;
}
namespace SaveRequest {
// The three routine pointers start at 1694, which is not a multiple of four (4 * 423 = 1692), so a
// struct with natural alignment could not describe this record. That is why fields are written by
// offset through put32.
constexpr size_t fileName = 0, bitmap = 4, conversionArgA = 16, conversionArgB = 20,
                 conversionArgC = 24, beginRowConversion = 1694, endRowConversion = 1698,
                 fetchConvertedRow = 1702, size = 1740;
}
namespace Bitmap {
// A save reads these fields from the host; a load is expected to write only palette.
constexpr size_t width = 8, height = 12, bitsPerPixel = 16, palette = 40, prepareFlag = 44,
                 size = 64;
}

// The row callback and the conversion routines use the same value for "go on". testCallbackResults
// shows that 0, 2 and -27 each end a load.
constexpr int32_t FLT_OK_ = 1;
constexpr int32_t ERR_NO_MEMORY = -1;
constexpr int32_t ERR_BAD_ROW = -7;
constexpr int32_t ERR_FORMAT = -9;
constexpr int32_t ERR_FILE_OPEN = -14;
constexpr int32_t ERR_BITS_PER_PIXEL = -27;

// Copied with memcpy because a field may lie at an unaligned offset; the byte order is the
// machine's own, little-endian on x86.
uint32_t get32(const uint8_t* at) {
    uint32_t value;
    memcpy(&value, at, 4);
    return value;
}
void put32(uint8_t* at, uint32_t value) {
    memcpy(at, &value, 4);
}
uint32_t get32(const Bytes& bytes, size_t offset) {
    return get32(bytes.data() + offset);
}
void put32(Bytes& bytes, size_t offset, uint32_t value) {
    put32(bytes.data() + offset, value);
}
// Dropping to 32 bits loses nothing here, because the host is a 32-bit program like the library it
// loads. It takes data pointers, routines and handles alike, so all of them can be put into
// records and compared as numbers.
template <class T> uint32_t address(T* pointer) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

// Every byte outside the listed fields (offset, width) still holds UNTOUCHED.
bool onlyFieldsChanged(const Bytes& bytes,
                       std::initializer_list<std::pair<size_t, size_t>> fields) {
    // The listed fields are skipped, not verified, so their values need checks of their own. An
    // empty list demands that the whole record is unchanged. A stray write of the value 0xA5
    // itself cannot be noticed.
    for (size_t i = 0; i < bytes.size(); ++i) {
        bool inField = false;
        for (const auto& field : fields) {
            // The range is half open: {20, 4} covers bytes 20 to 23.
            inField = inField || (i >= field.first && i < field.first + field.second);
        }
        if (!inField && bytes[i] != UNTOUCHED) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Calling the filter. callStdcall pushes the arguments itself and reports
// whether the callee removed exactly them from the stack (callee-cleans).

extern "C" int32_t callCountingStack(const void* function, const uint32_t* args, int32_t count,
                                     int32_t* calleeCleaned);
// Pushes the arguments from last to first, so args[0] ends up nearest the return address. %esi
// holds the stack pointer from before the pushes and survives the call as a callee-saved register.
// With one argument, four bytes are pushed, and only a callee that returns with "ret 4" brings
// %esp back to %esi. The stack pointer is then restored from %esi whatever the callee did, so a
// wrong convention gives a failed check and not a crash on return. %eax is left alone and carries
// the result.
asm(R"(
    .text
    .globl _callCountingStack
_callCountingStack:
    pushl %ebp
    movl %esp, %ebp
    pushl %esi
    pushl %edi
    pushl %ebx
    movl %esp, %esi
    movl 12(%ebp), %edi
    movl 16(%ebp), %ecx
1:  testl %ecx, %ecx
    jz 2f
    decl %ecx
    pushl (%edi,%ecx,4)
    jmp 1b
2:  call *8(%ebp)
    xorl %ecx, %ecx
    cmpl %esp, %esi
    sete %cl
    movl 20(%ebp), %edx
    movl %ecx, (%edx)
    movl %esi, %esp
    popl %ebx
    popl %edi
    popl %esi
    popl %ebp
    ret
)");

HMODULE filter = nullptr;
FARPROC entryDllMain = nullptr;
FARPROC entryInfo = nullptr;
FARPROC entryLoad = nullptr;
FARPROC entrySave = nullptr;

// Every argument travels as one 32-bit stack slot, so pointers go through address first. Each call
// that returns adds one check to the totals; a load left by longjmp never reaches that check.
int32_t callEntry(FARPROC entry, std::initializer_list<uint32_t> args) {
    std::vector<uint32_t> list(args);
    int32_t cleaned = 0;
    int32_t result = callCountingStack(reinterpret_cast<const void*>(entry), list.data(),
                                       static_cast<int32_t>(list.size()), &cleaned);
    check(cleaned == 1, "entry point cleans its own arguments");
    return result;
}

// ---------------------------------------------------------------------------
// The stand-in kernel: services by ordinal, controls by name.

HMODULE kernel = nullptr;
using OpenFunction = uint32_t(__stdcall*)(const char*, int32_t, int32_t);
using HandleFunction = int32_t(__stdcall*)(uint32_t);
using SeekFunction = int32_t(__stdcall*)(uint32_t, int32_t, int32_t);
// The host's own way to the kernel's files: testInfo opens the handle it passes to fltInfo, moves
// its position and closes it. setUp finds the three by ordinal.
OpenFunction kernelOpen = nullptr;
HandleFunction kernelClose = nullptr;
SeekFunction kernelSeek = nullptr;

void(__stdcall* kctlResetF)() = nullptr;
int32_t(__stdcall* kctlLogCountF)() = nullptr;
int32_t(__stdcall* kctlLogEntryF)(int32_t, KrnCall*) = nullptr;
// The arguments are the service, which of its calls to hit (counted from 1) and the mode.
// testFaultSweep passes mode 0 for a call that fails, the guard tests pass KCTL_FAULT for one that
// raises an access violation. testGuardDoubleFault arms several at once.
void(__stdcall* kctlFailCallF)(int32_t, int32_t, int32_t) = nullptr;
int32_t(__stdcall* kctlOpenFilesF)() = nullptr;
int32_t(__stdcall* kctlLiveMemBlocksF)() = nullptr;

// Indexed by the service number, with an unused empty name at 0, so the order has to follow the
// service constants. A name left out would compile and leave a null pointer at the end.
const char* const KERNEL_SERVICE_NAMES[KRN_PREPARE_BITMAP + 1] = {"",
                                                                  "krnFileOpen",
                                                                  "krnFileClose",
                                                                  "krnFileRead",
                                                                  "krnFileWrite",
                                                                  "krnFileSeek",
                                                                  "krnMemAlloc",
                                                                  "krnMemFree",
                                                                  "krnDefaultPalette",
                                                                  "krnPrepareBitmap"};

std::vector<KrnCall> kernelLog() {
    std::vector<KrnCall> log(static_cast<size_t>(kctlLogCountF()));
    for (size_t i = 0; i < log.size(); ++i) {
        kctlLogEntryF(static_cast<int32_t>(i), &log[i]);
    }
    return log;
}

// ---------------------------------------------------------------------------
// The system calls of the filter's palette reader. On Windows the filter's
// global memory blocks and palettes are KERNEL32's and GDI32's, which count
// nothing for a test. The host therefore puts routines of its own into the
// filter's import address table for the five calls the reader makes: each
// forwards to the system, the block calls count the filter's live blocks,
// CreatePalette keeps every palette it made (GDI's GetObjectType then says
// which are still alive), and any of them can be armed to fault at its nth
// call, before it reaches the system. The kernel's default palette, which
// QZCORE.dll makes through imports of its own, is none of these.

enum SystemCall {
    GLOBAL_ALLOC,
    GLOBAL_LOCK,
    CREATE_PALETTE,
    GLOBAL_UNLOCK,
    GLOBAL_FREE,
    SYSTEM_CALLS
};
// These are the export names that hookSystemCalls looks up as well as the words in failure
// messages, so both the spelling and the order of SystemCall matter.
const char* const SYSTEM_CALL_NAMES[SYSTEM_CALLS] = {"GlobalAlloc", "GlobalLock", "CreatePalette",
                                                     "GlobalUnlock", "GlobalFree"};

// Windows maps nothing in the first page, so a write here raises an access violation. It is
// volatile so that the compiler cannot reason about a store to a constant address. testGuard also
// passes it as the bitmap pointer: the palette field would then be at 16 + 40 = 56, still in that
// page.
volatile uintptr_t badAddress = 16;
int systemCalls[SYSTEM_CALLS];
int systemFaultCall = -1; // which call faults, -1 none
int systemFaultNth = 0;
// A live count, not a count of calls. resetSystemCalls leaves it alone, since a reset would hide
// blocks still held; tests compare it before and after a load.
int filterGlobalBlocks = 0;
int refusedGlobalFrees = 0; // frees of a block that was none (freed twice)
std::vector<HPALETTE> filterPalettes;

// Restarts the call counts and disarms the fault.
void resetSystemCalls() {
    std::fill(systemCalls, systemCalls + SYSTEM_CALLS, 0);
    // This alone disarms the fault: countSystemCall needs the call to match as well, so an old
    // systemFaultNth does no harm.
    systemFaultCall = -1;
    refusedGlobalFrees = 0;
}

void countSystemCall(SystemCall call) {
    // Counts first and compares afterwards, so the nth call is counted from 1. The count has moved
    // on when the fault is raised, so a release that faulted at call 1 and is tried again is call
    // 2 and goes through.
    if (++systemCalls[call] == systemFaultNth && call == systemFaultCall) {
        *reinterpret_cast<volatile uint32_t*>(badAddress) = 1;
    }
}

HGLOBAL WINAPI filterGlobalAlloc(UINT flags, SIZE_T bytes) {
    countSystemCall(GLOBAL_ALLOC);
    HGLOBAL block = GlobalAlloc(flags, bytes);
    filterGlobalBlocks += block != nullptr ? 1 : 0;
    return block;
}
LPVOID WINAPI filterGlobalLock(HGLOBAL block) {
    countSystemCall(GLOBAL_LOCK);
    return GlobalLock(block);
}
HPALETTE WINAPI filterCreatePalette(const LOGPALETTE* logPalette) {
    countSystemCall(CREATE_PALETTE);
    HPALETTE palette = CreatePalette(logPalette);
    if (palette != nullptr) {
        // Handles stay listed after they are deleted; filterPalettesAlive removes the dead ones
        // when it counts.
        filterPalettes.push_back(palette);
    }
    return palette;
}
BOOL WINAPI filterGlobalUnlock(HGLOBAL block) {
    countSystemCall(GLOBAL_UNLOCK);
    return GlobalUnlock(block);
}
HGLOBAL WINAPI filterGlobalFree(HGLOBAL block) {
    countSystemCall(GLOBAL_FREE);
    HGLOBAL result = GlobalFree(block);
    // GlobalFree returns null on success and the handle on failure. A null block also gives null,
    // so it must be excluded or the count would fall for a block that never existed.
    filterGlobalBlocks -= block != nullptr && result == nullptr ? 1 : 0;
    refusedGlobalFrees += result != nullptr ? 1 : 0;
    return result;
}

// Replaces every entry of module's import address table that holds original
// with replacement; returns how many it replaced.
int patchImports(HMODULE module, const void* original, const void* replacement) {
    // A module handle is the address at which the image is mapped, and the offsets in its headers
    // are relative to it. That lets the loop walk the tables in memory without reading the DLL
    // file.
    auto* base = reinterpret_cast<uint8_t*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    int replaced = 0;
    // The descriptors, one for each imported library, have no count; an entry with a zero name
    // ends them.
    for (auto* library =
             reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         library->Name != 0; ++library) {
        // After loading, this table holds the resolved addresses the module calls through, ended
        // by a zero. Matching by address needs no import names, so an import by ordinal would be
        // found as well.
        for (auto* entry = reinterpret_cast<IMAGE_THUNK_DATA32*>(base + library->FirstThunk);
             entry->u1.Function != 0; ++entry) {
            if (entry->u1.Function != address(original)) {
                continue;
            }
            DWORD protection = 0;
            // The table may lie in a read-only page, so it is made writable for the store and then
            // given its old protection back. The second call needs somewhere to write the previous
            // protection, and the same variable serves since its value is no longer needed.
            VirtualProtect(&entry->u1.Function, 4, PAGE_READWRITE, &protection);
            entry->u1.Function = address(replacement);
            VirtualProtect(&entry->u1.Function, 4, protection, &protection);
            ++replaced;
        }
    }
    return replaced;
}

// Puts the routines above in place of the filter's imports of the system's.
bool hookSystemCalls(HMODULE module) {
    // GetModuleHandleA only finds a library that is already loaded and adds no reference, so
    // nothing has to be freed here. The host imports from both libraries itself.
    HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
    HMODULE gdi32 = GetModuleHandleA("gdi32.dll");
    struct Hook {
        HMODULE library;
        const char* name;
        const void* replacement;
    };
    // Sized by SYSTEM_CALLS. Each name must stand beside the routine with the same signature and
    // calling convention, because the filter will call the replacement as if it were the system's.
    const Hook hooks[SYSTEM_CALLS] = {
        {kernel32, SYSTEM_CALL_NAMES[GLOBAL_ALLOC],
         reinterpret_cast<const void*>(&filterGlobalAlloc)},
        {kernel32, SYSTEM_CALL_NAMES[GLOBAL_LOCK],
         reinterpret_cast<const void*>(&filterGlobalLock)},
        {gdi32, SYSTEM_CALL_NAMES[CREATE_PALETTE],
         reinterpret_cast<const void*>(&filterCreatePalette)},
        {kernel32, SYSTEM_CALL_NAMES[GLOBAL_UNLOCK],
         reinterpret_cast<const void*>(&filterGlobalUnlock)},
        {kernel32, SYSTEM_CALL_NAMES[GLOBAL_FREE],
         reinterpret_cast<const void*>(&filterGlobalFree)},
    };
    for (const Hook& hook : hooks) {
        const void* original =
            reinterpret_cast<const void*>(GetProcAddress(hook.library, hook.name));
        // Exactly one replaced entry is demanded. With none, the filter would bypass the counting
        // routine, the live counts would never move and the release checks would pass without
        // testing anything.
        if (original == nullptr || patchImports(module, original, hook.replacement) != 1) {
            printf("cannot put the host's %s into cutflt.dll's imports\n", hook.name);
            return false;
        }
    }
    return true;
}

// The palettes the filter made that are still alive, but for hostsPalette
// (the one a load stored in the bitmap, which is the host's).
int32_t filterPalettesAlive(uint32_t hostsPalette) {
    // Deleted palettes are dropped first: GetObjectType no longer reports OBJ_PAL for their
    // handles. This also keeps the list from growing over the sweeps.
    filterPalettes.erase(
        std::remove_if(filterPalettes.begin(), filterPalettes.end(),
                       [](HPALETTE palette) { return GetObjectType(palette) != OBJ_PAL; }),
        filterPalettes.end());
    int32_t alive = 0;
    for (HPALETTE palette : filterPalettes) {
        // The list never holds a null handle, so the default hostsPalette of 0 excludes nothing.
        // The same goes for the fill value left when a load stored no palette.
        alive += address(palette) != hostsPalette ? 1 : 0;
    }
    return alive;
}

// What the filter holds right now, to see that a call released everything:
// the kernel's files and blocks by the stand-in's live counts, the system's
// global blocks and palettes by the hooks above.
struct Held {
    int32_t files;
    int32_t blocks;
    int32_t globalBlocks;
    int32_t palettes;
};
// The initializer follows the order of Held's fields. A snapshot is useful only against another
// one, since earlier tests or the host itself may hold something at the time.
Held held(uint32_t hostsPalette = 0) {
    return {kctlOpenFilesF(), kctlLiveMemBlocksF(), filterGlobalBlocks,
            filterPalettesAlive(hostsPalette)};
}
// Everything released since before, but for hostsPalette.
void checkReleased(const Held& before, const char* what, uint32_t hostsPalette = 0) {
    // The host's palette is left out only of the second snapshot: it did not exist when before was
    // taken, and a successful load hands it over on purpose.
    Held after = held(hostsPalette);
    char detail[160];
    // The signs tell the two kinds of failure apart: +1 is something left behind, -1 is something
    // released that the call had not acquired, such as the host's own file handle.
    snprintf(detail, sizeof detail, "%s: files %+d, blocks %+d, global blocks %+d, palettes %+d",
             what, after.files - before.files, after.blocks - before.blocks,
             after.globalBlocks - before.globalBlocks, after.palettes - before.palettes);
    check(after.files == before.files && after.blocks == before.blocks &&
              after.globalBlocks == before.globalBlocks && after.palettes == before.palettes,
          detail);
}

// The function type comes from the destination pointer, so the calling convention is stated once,
// where that pointer is declared. A missing export leaves the pointer null, and setUp then gives
// up.
template <class F> bool loadFunction(HMODULE module, const char* name, F& function) {
    function = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    return function != nullptr;
}

// ---------------------------------------------------------------------------
// Files in the working directory.

void writeFileBytes(const std::string& name, const Bytes& bytes) {
    FILE* file = fopen(name.c_str(), "wb");
    if (file == nullptr) {
        printf("cannot write %s\n", name.c_str());
        // Without its input file a test would say nothing about the filter, so the run ends here.
        // Status 2 differs from the 1 that main returns for failed checks, and no summary line is
        // printed.
        exit(2);
    }
    fwrite(bytes.data(), 1, bytes.size(), file);
    fclose(file);
}

// On failure bytes is left empty, not with the content of an earlier read, so a caller that reuses
// the buffer cannot compare stale data.
bool readFileBytes(const std::string& name, Bytes& bytes) {
    bytes.clear();
    FILE* file = fopen(name.c_str(), "rb");
    if (file == nullptr) {
        return false;
    }
    uint8_t buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) {
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    fclose(file);
    return true;
}

// True for a directory as well as for a file.
bool fileExists(const std::string& name) {
    return GetFileAttributesA(name.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A palette file as the documentation lays it out: 40-byte header, entries
// by the block rule, zero padding. colour(i) gives entry i's words.
Bytes paletteFileBytes(uint16_t (*word)(int entry, int component), uint8_t paddingByte = 0) {
    // Filling everything with paddingByte first means that whatever the header and the entries do
    // not cover afterwards is padding.
    Bytes bytes(2048, paddingByte);
    const uint8_t header[20] = {0x41, 0x48, 0xE3, 0, 0,    0, 0x0A, 0, 0,    0,
                                0,    0,    0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0};
    // The header's 40 bytes are cleared separately, because the array gives only 20 of them and
    // the other 20 must be zero even with another padding byte.
    memset(bytes.data(), 0, 40);
    memcpy(bytes.data(), header, sizeof header);
    for (int i = 0; i < 256; ++i) {
        // An entry takes 6 bytes and never crosses a 512-byte boundary. After the header the first
        // block has room for 78 entries, (512 - 40) / 6 rounded down, ending at byte 508. Full
        // blocks hold 85, so they begin at entries 78, 163 and 248. Entry 100, for instance, lies
        // at 512 + 6 * 22 = 644.
        size_t at = i < 78    ? 40 + 6 * i
                    : i < 163 ? 512 + 6 * (i - 78)
                    : i < 248 ? 1024 + 6 * (i - 163)
                              : 1536 + 6 * (i - 248);
        for (int c = 0; c < 3; ++c) {
            uint16_t value = word(i, c);
            // Each component is a 16-bit word, low byte first.
            bytes[at + 2 * c] = static_cast<uint8_t>(value);
            bytes[at + 2 * c + 1] = static_cast<uint8_t>(value >> 8);
        }
    }
    return bytes;
}

// ---------------------------------------------------------------------------
// The host's own structured-exception frame around a load: it sees what the
// filter's guard passes on. An integer division by zero raised by the row
// callback is mended (the divisor becomes 1) and execution continues, so the
// load finishes normally and the test can see that the exception reached this
// handler rather than the guard. The host's own exception is taken as a
// compiler's __except would take it: the handler unwinds every frame above
// the host's (the filter's among them) and goes on in the host, here by a
// longjmp, which unwinds them with RtlUnwind.

struct HostFrame {
    // The system reads these two fields itself, so their order and place at the start are fixed.
    // The record must be a local variable, because registration records have to lie on the
    // thread's stack.
    HostFrame* next;
    void* handler;
};

constexpr DWORD HOST_EXCEPTION = 0xE0484F53;
// runLoad clears this before each load, so 0 afterwards means that no exception got as far as the
// host's handler.
DWORD hostSeenCode = 0;
jmp_buf hostJump;
// The jump values must differ from each other and from 0, since 0 is what setjmp returns when the
// target is first set.
constexpr int JUMP_FROM_HANDLER = 1;
constexpr int JUMP_FROM_CALLBACK = 2;

EXCEPTION_DISPOSITION __cdecl hostHandler(EXCEPTION_RECORD* record, void*, CONTEXT* context,
                                          void*) {
    // Handlers are called a second time while frames are being unwound. Such a call must not be
    // noted or acted on, or hostSeenCode would no longer tell what was offered to the host.
    if ((record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) != 0) {
        return ExceptionContinueSearch;
    }
    hostSeenCode = record->ExceptionCode;
    if (record->ExceptionCode == EXCEPTION_INT_DIVIDE_BY_ZERO) {
        // rowCallback keeps its divisor in %ecx for the division. Continuing runs the same divl
        // again, now as 7 / 1, so the callback goes on to return 1000 + 7 = 1007. Changing the
        // register used there means changing it here.
        context->Ecx = 1;
        return ExceptionContinueExecution;
    }
    if (record->ExceptionCode == HOST_EXCEPTION) {
        // Does not return: control comes out of the setjmp in runLoad with JUMP_FROM_HANDLER.
        longjmp(hostJump, JUMP_FROM_HANDLER);
    }
    return ExceptionContinueSearch;
}

// ---------------------------------------------------------------------------
// The row callback.

enum class RowAction { Record, AccessViolation, DivideByZero, HostException, LongJump };

// Pointers are kept as plain numbers for comparison. The pixels are copied, because the filter
// hands out the same line buffer for each row and the next row overwrites it.
struct RowCall {
    uint32_t context, bitmap, line;
    int32_t flags;
    uint32_t row;
    int32_t count;
    uint32_t userData;
    Bytes pixels;
};

std::vector<RowCall> rowCalls;
// rowCallback copies this many bytes from the line it is given, so it must not exceed the width of
// the image being loaded.
size_t rowWidth = 0;         // bytes of the line to record
int32_t rowResult = FLT_OK_; // what the callback returns
RowAction rowAction = RowAction::Record;
// Volatile, so that the compiler cannot see the zero and treat the division as undefined.
volatile uint32_t zeroDivisor = 0;

int32_t __stdcall rowCallback(uint32_t context, uint32_t bitmap, uint8_t* line, int32_t flags,
                              uint32_t row, int32_t count, uint32_t userData) {
    // The call is recorded before the action is taken. A callback that faults or jumps away is
    // still counted, which is why testGuard can expect exactly one row from those loads.
    rowCalls.push_back({context, bitmap, address(line), flags, row, count, userData,
                        Bytes(line, line + rowWidth)});
    if (rowAction == RowAction::AccessViolation) {
        *reinterpret_cast<volatile uint32_t*>(badAddress) = 1;
    } else if (rowAction == RowAction::DivideByZero) {
        uint32_t quotient = 7;
        uint32_t divisor = zeroDivisor;
        // Written in assembly so that the divisor is known to be in %ecx, where hostHandler mends
        // it. divl divides the pair %edx:%eax, hence the cleared %edx. Both operands are marked
        // read and written because the handler changes one and the division the other.
        asm volatile("xorl %%edx, %%edx\n\tdivl %%ecx" : "+a"(quotient), "+c"(divisor) : : "edx");
        return static_cast<int32_t>(1000 + quotient);
    } else if (rowAction == RowAction::HostException) {
        RaiseException(HOST_EXCEPTION, 0, 0, nullptr);
    } else if (rowAction == RowAction::LongJump) {
        longjmp(hostJump, JUMP_FROM_CALLBACK);
    }
    return rowResult;
}

// The two values differ in every byte, so arguments that are swapped or read from the wrong offset
// cannot pass the checks in checkRows.
constexpr uint32_t CONTEXT_VALUE = 0x11223344;
constexpr uint32_t USER_DATA = 0x55667788;

struct LoadRun {
    int32_t status;
    int jumped; // how the load ended when the host jumped back past it, 0 when it returned
    Bytes request;
    Bytes bitmap;
    // Still reads 0xA5A5A5A5, the fill, when the load ended before it stored a palette; 0 means
    // that it stored a null one.
    uint32_t palette() const { return get32(bitmap, Bitmap::palette); }
};

// Runs fltLoad on path inside the host's own frame. bitmapAddress replaces
// the bitmap pointer when non-zero.
LoadRun runLoad(const char* path, size_t width, uint32_t bitmapAddress = 0) {
    // The callback records the address of this bitmap's bytes, and checkRows compares it after the
    // return. That works because moving a vector hands over its buffer and does not copy it.
    LoadRun run{0, 0, Bytes(LoadRequest::size, UNTOUCHED), Bytes(Bitmap::size, UNTOUCHED)};
    put32(run.request, LoadRequest::fileName, address(path));
    put32(run.request, LoadRequest::bitmap,
          bitmapAddress != 0 ? bitmapAddress : address(run.bitmap.data()));
    put32(run.request, LoadRequest::rowCallback, address(&rowCallback));
    put32(run.request, LoadRequest::userData, USER_DATA);
    put32(run.request, LoadRequest::callbackContext, CONTEXT_VALUE);
    rowCalls.clear();
    rowWidth = width;
    hostSeenCode = 0;

    HostFrame frame{nullptr, reinterpret_cast<void*>(hostHandler)};
    // fs:[0] is the head of the thread's handler chain. Linking to the old head lets an exception
    // the host declines travel on to the frames that were there before.
    asm volatile("movl %%fs:0, %0" : "=r"(frame.next));
    // The jump target is set before the host's frame is linked, so that a
    // longjmp back unwinds that frame too and leaves the chain as it was.
    switch (setjmp(hostJump)) {
    case 0:
        // The memory clobber makes the compiler write both fields of frame before the system can
        // reach them through the chain.
        asm volatile("movl %0, %%fs:0" : : "r"(&frame) : "memory");
        run.status = callEntry(entryLoad, {address(run.request.data())});
        // The frame must leave the chain before this function returns, as its stack space is then
        // reused. After a jump the unwinding has already taken it out, so the other two cases do
        // nothing to the chain.
        asm volatile("movl %0, %%fs:0" : : "r"(frame.next) : "memory");
        break;
    case JUMP_FROM_HANDLER:
        run.jumped = JUMP_FROM_HANDLER;
        break;
    default:
        run.jumped = JUMP_FROM_CALLBACK;
        break;
    }

    // The settings last for one load. A test sets the action or result just before its runLoad,
    // and the next load records rows and returns FLT_OK_ again without being told to.
    rowAction = RowAction::Record;
    rowResult = FLT_OK_;
    return run;
}

// ---------------------------------------------------------------------------
// The conversion routines of a save.

struct BeginCall {
    // Kept in the order of the call, counted from 0 here but from 1 in the check texts: "begin 3"
    // is args[2].
    uint32_t args[9];
};
struct FetchCall {
    uint32_t args[9];
};
struct EndCall {
    uint32_t args[5];
};
std::vector<BeginCall> beginCalls;
std::vector<FetchCall> fetchCalls;
std::vector<EndCall> endCalls;
int32_t beginResult = FLT_OK_;
// Rows count from 0, so -1 matches none.
int32_t fetchFailAt = -1;       // row whose fetch fails
uint32_t newConversionArgA = 0; // stored through begin's address when non-zero
// Rows of saveWidth bytes, one after another without padding. The test's array is read during the
// save and so has to outlive the runSave call.
const uint8_t* savePixels = nullptr;
size_t saveWidth = 0;
// fetchConvertedRow copies a whole row into this, so a test image can be at most 64 pixels wide.
// The saves here use widths of 1, 2 and 4.
uint8_t rowMemory[64];

// beginRowConversion hands these two values out and testSave expects to see them again in the
// fetch calls, which shows that the filter carries them unchanged.
constexpr uint32_t CONVERSION_STATE = 0x5A5A0001;
constexpr uint32_t CONVERSION_EXTRA = 0x5A5A0003;

int32_t __stdcall beginRowConversion(uint32_t bitmap, uint32_t* state, uint32_t bitsPerPixel,
                                     uint32_t* argA, uint8_t** rowBuffer, uint32_t one,
                                     uint32_t argB, uint32_t argC, uint32_t* extra) {
    beginCalls.push_back({{bitmap, address(state), bitsPerPixel, address(argA), address(rowBuffer),
                           one, argB, argC, address(extra)}});
    // The outputs stay unset on this path. testSave requires that the filter then calls neither of
    // the other two routines and returns this result as its own status.
    if (beginResult != FLT_OK_) {
        return beginResult;
    }
    *state = CONVERSION_STATE;
    *rowBuffer = rowMemory;
    *extra = CONVERSION_EXTRA;
    if (newConversionArgA != 0) {
        // argA points into the save request itself, so this changes the host's record. testSave
        // then expects the new value in every fetch, which a copy taken before begin could not
        // give.
        put32(reinterpret_cast<uint8_t*>(argA), newConversionArgA);
    }
    return FLT_OK_;
}

int32_t __stdcall fetchConvertedRow(uint32_t bitmap, uint32_t state, uint8_t* rowBuffer,
                                    int32_t row, int32_t count, uint32_t argA, uint32_t argB,
                                    uint32_t argC, uint32_t extra) {
    fetchCalls.push_back({{bitmap, state, address(rowBuffer), static_cast<uint32_t>(row),
                           static_cast<uint32_t>(count), argA, argB, argC, extra}});
    if (row == fetchFailAt) {
        // The filter does not pass this 0 on: testSave expects ERR_FORMAT for a failed fetch,
        // unlike a failed begin.
        return 0;
    }
    memcpy(rowBuffer, savePixels + static_cast<size_t>(row) * saveWidth, saveWidth);
    return FLT_OK_;
}

int32_t __stdcall endRowConversion(uint32_t bitmap, uint32_t* state, uint32_t* argA,
                                   uint8_t** rowBuffer, uint32_t* extra) {
    // end receives the addresses of variables where fetch receives their values. Only the
    // addresses are kept, for comparison with those begin was given.
    endCalls.push_back(
        {{bitmap, address(state), address(argA), address(rowBuffer), address(extra)}});
    return 1;
}

// One repeated byte for each argument, so that a mix-up or a read at the wrong offset is easy to
// recognise in a failure line.
constexpr uint32_t ARG_A = 0x0A0A0A0A;
constexpr uint32_t ARG_B = 0x0B0B0B0B;
constexpr uint32_t ARG_C = 0x0C0C0C0C;

struct SaveRun {
    int32_t status;
    Bytes request;
    Bytes bitmap;
};

// Builds the records, runs fltSave and returns them for inspection. The call lists are emptied at
// the start and not at the end, so a test reads them after the return. The palette remains the
// caller's to delete.
SaveRun runSave(const char* path, uint32_t width, int32_t height, const uint8_t* pixels,
                HPALETTE palette, int32_t bitsPerPixel = 8, int32_t prepareFlag = 0) {
    SaveRun run{0, Bytes(SaveRequest::size, UNTOUCHED), Bytes(Bitmap::size, UNTOUCHED)};
    put32(run.bitmap, Bitmap::width, width);
    put32(run.bitmap, Bitmap::height, static_cast<uint32_t>(height));
    put32(run.bitmap, Bitmap::bitsPerPixel, static_cast<uint32_t>(bitsPerPixel));
    put32(run.bitmap, Bitmap::palette, address(palette));
    put32(run.bitmap, Bitmap::prepareFlag, static_cast<uint32_t>(prepareFlag));
    put32(run.request, SaveRequest::fileName, address(path));
    put32(run.request, SaveRequest::bitmap, address(run.bitmap.data()));
    put32(run.request, SaveRequest::conversionArgA, ARG_A);
    put32(run.request, SaveRequest::conversionArgB, ARG_B);
    put32(run.request, SaveRequest::conversionArgC, ARG_C);
    put32(run.request, SaveRequest::beginRowConversion, address(&beginRowConversion));
    put32(run.request, SaveRequest::endRowConversion, address(&endRowConversion));
    put32(run.request, SaveRequest::fetchConvertedRow, address(&fetchConvertedRow));
    beginCalls.clear();
    fetchCalls.clear();
    endCalls.clear();
    savePixels = pixels;
    saveWidth = width;
    run.status = callEntry(entrySave, {address(run.request.data())});
    // As with loads, a prepared failure or a changed argument holds for one save only.
    beginResult = FLT_OK_;
    fetchFailAt = -1;
    newConversionArgA = 0;
    return run;
}

// LOGPALETTE declares a single entry at its end, so this local struct repeats its layout with room
// for 256. Two WORDs followed by byte-sized fields leave no gap, which makes the cast in the last
// line valid. Windows expects the version 0x300.
HPALETTE makePalette(PALETTEENTRY (*colour)(int)) {
    struct {
        WORD version;
        WORD count;
        PALETTEENTRY entries[256];
    } logPalette;
    logPalette.version = 0x300;
    logPalette.count = 256;
    for (int i = 0; i < 256; ++i) {
        logPalette.entries[i] = colour(i);
    }
    return CreatePalette(reinterpret_cast<LOGPALETTE*>(&logPalette));
}

// Each index gives a different colour, and red and green are never equal, so a wrong order of
// entries or of components shows. Entry 7 is red 7, green 255 - 7 = 248, blue 7 ^ 0x5A = 93.
PALETTEENTRY saveColour(int i) {
    return {static_cast<BYTE>(i), static_cast<BYTE>(255 - i), static_cast<BYTE>(i ^ 0x5A), 0};
}

// ---------------------------------------------------------------------------
// Sample files.

const Bytes ONE_PIXEL = {0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x81, 0x05, 0x00};
const Bytes FIVE_BY_TWO = {0x05, 0x00, 0x02, 0x00, 0x00, 0x00, 0x03, 0x00,
                           0x85, 0x07, 0x00, 0x03, 0x00, 0x85, 0x08, 0x00};
// Most load tests use this one: with two rows a test can tell a load that stopped after the first
// callback from one that went through.
const Bytes FOUR_BY_TWO = {0x04, 0x00, 0x02, 0x00, 0x00, 0x00, 0x04, 0x00, 0x84, 0x07,
                           0x00, 0x00, 0x06, 0x00, 0x04, 0x01, 0x02, 0x03, 0x04, 0x00};

// ---------------------------------------------------------------------------
// The tests.

void testExports() {
    currentTest = "exports";
    // The ordinals between and around the four expected ones are tried too, so an extra export is
    // also a failure. Only a mismatch is counted here; a correct table adds nothing to the passed
    // total.
    for (int ordinal = 1; ordinal <= 110; ++ordinal) {
        FARPROC found = GetProcAddress(filter, MAKEINTRESOURCEA(ordinal));
        bool expected = ordinal == 1 || (ordinal >= 100 && ordinal <= 102);
        if ((found != nullptr) != expected) {
            check(false, "an export at this ordinal", found != nullptr, expected);
        }
    }
    check(entryDllMain != nullptr && entryInfo != nullptr && entryLoad != nullptr &&
              entrySave != nullptr,
          "ordinals 1, 100, 101, 102 present");
    const char* names[] = {"DllMain", "fltInfo", "fltLoad", "fltSave"};
    FARPROC byOrdinal[] = {entryDllMain, entryInfo, entryLoad, entrySave};
    for (int i = 0; i < 4; ++i) {
        // Compares addresses, so a name that is exported but leads to some other routine fails as
        // well.
        check(GetProcAddress(filter, names[i]) == byOrdinal[i], names[i]);
    }
    // Undecorated names only.
    check(GetProcAddress(filter, "fltLoad@4") == nullptr, "no decorated name");
    check(GetProcAddress(filter, "_fltLoad@4") == nullptr, "no decorated name");
}

void testDllMain() {
    currentTest = "DllMain";
    const uint32_t reasons[] = {DLL_PROCESS_ATTACH, DLL_THREAD_ATTACH, DLL_THREAD_DETACH,
                                DLL_PROCESS_DETACH};
    // The routine is called directly, which loads and unloads nothing. Even after the detach
    // reason the later tests go on using the library, which works because DllMain only returns
    // TRUE.
    for (uint32_t reason : reasons) {
        checkEqual(callEntry(entryDllMain, {address(filter), reason, 0}), 1, "returns 1");
    }
}

void testInfo() {
    currentTest = "fltInfo";
    // Refused files leave the three sizes at 0; they are compared only when the expected status is
    // FLT_OK_.
    struct Case {
        const char* name;
        Bytes file;
        int32_t status;
        uint32_t width = 0, height = 0, imageBytes = 0;
    };
    Bytes withExtra = FIVE_BY_TWO;
    withExtra.insert(withExtra.end(), {0xDE, 0xAD, 0xBE, 0xEF});
    // The expected imageBytes is the width rounded up to a multiple of four, times the height: 5
    // becomes 8 and 8 * 2 = 16, while 1 becomes 4 and 4 * 1 = 4. Extra bytes after the last row
    // change nothing.
    const Case cases[] = {
        {"1x1", ONE_PIXEL, FLT_OK_, 1, 1, 4},
        {"5x2", FIVE_BY_TWO, FLT_OK_, 5, 2, 16},
        {"5x2 and extra bytes", withExtra, FLT_OK_, 5, 2, 16},
        {"width 0", {0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x81, 0x05, 0x00}, ERR_FORMAT},
        {"height 0", {0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, ERR_FORMAT},
        {"reserved",
         {0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x03, 0x00, 0x81, 0x05, 0x00},
         ERR_FORMAT},
        {"empty", {}, ERR_FORMAT},
        {"header only", {0x01, 0x00, 0x01, 0x00, 0x00, 0x00}, ERR_FORMAT},
        {"3 rows, 2 records",
         {0x05, 0x00, 0x03, 0x00, 0x00, 0x00, 0x03, 0x00, 0x85, 0x07, 0x00, 0x03, 0x00, 0x85, 0x08,
          0x00},
         ERR_FORMAT},
        {"zero length", {0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, ERR_FORMAT},
    };
    for (const Case& c : cases) {
        currentTest = c.name;
        writeFileBytes("info.cut", c.file);
        uint32_t handle = kernelOpen("info.cut", 0, 0x100);
        check(handle != 0, "host opens the file");
        // Wherever the host left the handle, the result is the same.
        kernelSeek(handle, static_cast<int32_t>(c.file.size() / 2), 0);
        Bytes request(InfoRequest::size, UNTOUCHED);
        Bytes info(FileInfo::size, UNTOUCHED);
        put32(request, InfoRequest::fileHandle, handle);
        put32(request, InfoRequest::fileInfo, address(info.data()));
        const Bytes requestBefore = request;
        // Taken after the host opened its file, so the open handle is in both snapshots. A filter
        // that closed it would show as files -1.
        Held before = held();
        checkEqual(callEntry(entryInfo, {address(request.data())}), c.status, "status");
        check(request == requestBefore, "request record untouched");
        checkReleased(before, "nothing acquired, handle left open");
        if (c.status == FLT_OK_) {
            checkEqual(get32(info, FileInfo::format), 108, "format");
            checkEqual(get32(info, FileInfo::width), c.width, "width");
            checkEqual(get32(info, FileInfo::height), c.height, "height");
            checkEqual(get32(info, FileInfo::bitsPerPixel), 8, "bitsPerPixel");
            checkEqual(get32(info, FileInfo::imageBytes), c.imageBytes, "imageBytes");
            checkEqual(info[FileInfo::auxByte], 0, "auxByte");
            checkEqual(get32(info, FileInfo::auxValueA), 0, "auxValueA");
            checkEqual(get32(info, FileInfo::auxValueB), 0, "auxValueB");
            // The pairs are the eight fields checked just before, written as offset and width;
            // auxByte is the only one a single byte wide.
            check(
                onlyFieldsChanged(
                    info, {{0, 4}, {20, 4}, {24, 4}, {28, 4}, {36, 4}, {40, 1}, {60, 4}, {64, 4}}),
                "no other byte of the file-info record written");
        } else {
            check(onlyFieldsChanged(info, {}), "refused: file-info record untouched");
        }
        // A second close of the same handle would be refused, so a result of 0 shows that fltInfo
        // had not closed it.
        checkEqual(kernelClose(handle), 0, "the handle is still the host's to close");
    }

    currentTest = "fltInfo handle 0";
    Bytes request(InfoRequest::size, UNTOUCHED);
    Bytes info(FileInfo::size, UNTOUCHED);
    put32(request, InfoRequest::fileHandle, 0);
    put32(request, InfoRequest::fileInfo, address(info.data()));
    // Empties the log, so that any kernel call made for the null handle would be counted. The
    // request has to be refused before the filter touches a file.
    kctlResetF();
    checkEqual(callEntry(entryInfo, {address(request.data())}), ERR_FORMAT, "status");
    checkEqual(kctlLogCountF(), 0, "no kernel call");
    check(onlyFieldsChanged(info, {}), "file-info record untouched");
}

// Runs one load without a palette file and compares every callback argument. Each expected row is
// a pair: its flags, then its pixels.
void checkRows(const char* name, const Bytes& file, std::vector<std::pair<int32_t, Bytes>> rows) {
    currentTest = name;
    writeFileBytes("rows.cut", file);
    DeleteFileA("rows.PAL");
    Held before = held();
    // The first byte of the file is the low byte of the width, so this shortcut works for images
    // narrower than 256 pixels.
    LoadRun run = runLoad("rows.cut", file[0]);
    checkEqual(run.status, FLT_OK_, "status");
    checkEqual(static_cast<long long>(rowCalls.size()), static_cast<long long>(rows.size()),
               "callback calls");
    // Bounded by both lists, since a wrong number of calls has been reported already and must not
    // lead to reading past either end.
    for (size_t i = 0; i < rowCalls.size() && i < rows.size(); ++i) {
        const RowCall& call = rowCalls[i];
        checkEqual(call.context, CONTEXT_VALUE, "first argument: callbackContext");
        checkEqual(call.bitmap, address(run.bitmap.data()), "second argument: bitmap");
        checkEqual(call.line, rowCalls[0].line, "third argument: the same line buffer");
        checkEqual(call.flags, rows[i].first, "fourth argument: row flags");
        checkEqual(call.row, static_cast<long long>(i), "fifth argument: row index");
        checkEqual(call.count, 1, "sixth argument: 1");
        checkEqual(call.userData, USER_DATA, "seventh argument: userData");
        check(call.pixels == rows[i].second, "row pixels");
    }
    check(onlyFieldsChanged(run.bitmap, {{Bitmap::palette, 4}}),
          "a load writes only the bitmap's palette");
    checkReleased(before, "everything released", run.palette());
    // With rows.PAL gone this is the kernel's default palette. Deleting it does not disturb later
    // loads: testLoadPalette checks that it is made again.
    DeleteObject(reinterpret_cast<HGDIOBJ>(static_cast<uintptr_t>(run.palette())));
}

void testLoadRows() {
    // The expected flags share the value 3; the first row adds 4 and the last adds 8. Two rows
    // therefore give 3 + 4 = 7 and 3 + 8 = 11, and a single row is both first and last: 3 + 4 + 8
    // = 15.
    checkRows("load 4x2", FOUR_BY_TWO, {{7, {7, 7, 7, 7}}, {11, {1, 2, 3, 4}}});
    checkRows("load 3x1", {0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x83, 0x09, 0x00},
              {{15, {9, 9, 9}}});
    // Rows may decode to fewer pixels than the width. The line buffer is not cleared between rows,
    // so the rest keeps what the row before left there: after 7 7 7 7, a row that sets two pixels
    // gives 5 5 7 7, and one that sets none repeats it.
    checkRows("load short rows",
              {0x04, 0x00, 0x03, 0x00, 0x00, 0x00, 0x03, 0x00, 0x84, 0x07, 0x00, 0x03, 0x00, 0x82,
               0x05, 0x00, 0x01, 0x00, 0x00},
              {{7, {7, 7, 7, 7}}, {3, {5, 5, 7, 7}}, {11, {5, 5, 7, 7}}});

    currentTest = "load release order";
    writeFileBytes("rows.cut", FOUR_BY_TWO);
    kctlResetF();
    LoadRun run = runLoad("rows.cut", 4);
    std::vector<KrnCall> log = kernelLog();
    checkEqual(run.status, FLT_OK_, "status");
    check(log.size() >= 3, "log");
    if (log.size() >= 3) {
        const KrnCall& first = log[0];
        checkEqual(first.service, KRN_FILE_OPEN, "first call opens the image");
        checkEqual(static_cast<long long>(first.args[1]), 0, "open flags");
        checkEqual(static_cast<long long>(first.args[2]), 0x100, "open permission");
        const KrnCall* lineAlloc = nullptr;
        // The first allocation of a load is taken to be the line buffer; the check below confirms
        // it by its size, the image width of 4.
        for (const KrnCall& call : log) {
            if (call.service == KRN_MEM_ALLOC) {
                lineAlloc = &call;
                break;
            }
        }
        check(lineAlloc != nullptr && lineAlloc->args[0] == 4, "line buffer of width bytes");
        // Subtracting from the size needs the enclosing test for at least three entries, as the
        // unsigned index would wrap otherwise.
        const KrnCall& freeLine = log[log.size() - 2];
        const KrnCall& close = log[log.size() - 1];
        check(lineAlloc != nullptr && freeLine.service == KRN_MEM_FREE &&
                  freeLine.args[0] == static_cast<uintptr_t>(lineAlloc->result),
              "line buffer freed next to last");
        check(close.service == KRN_FILE_CLOSE &&
                  close.args[0] == static_cast<uintptr_t>(first.result),
              "image file closed last");
    }
    DeleteObject(reinterpret_cast<HGDIOBJ>(static_cast<uintptr_t>(run.palette())));
}

void testCallbackResults() {
    // None of these is FLT_OK_. The positive 2 shows that the filter compares with 1 and not just
    // with zero, and each value must come back as it is, not turned into a status of the filter's
    // own.
    const int32_t results[] = {0, 2, -27};
    writeFileBytes("rows.cut", FOUR_BY_TWO);
    for (int32_t result : results) {
        currentTest = "callback result passed through";
        Held before = held();
        rowResult = result;
        LoadRun run = runLoad("rows.cut", 4);
        checkEqual(run.status, result, "status is the callback's result");
        checkEqual(static_cast<long long>(rowCalls.size()), 1, "no further row");
        checkReleased(before, "everything released", run.palette());
        DeleteObject(reinterpret_cast<HGDIOBJ>(static_cast<uintptr_t>(run.palette())));
    }
}

// Index of the last log entry of service whose first argument is arg, or -1.
int lastCall(const std::vector<KrnCall>& log, int32_t service, uintptr_t arg) {
    for (int i = static_cast<int>(log.size()) - 1; i >= 0; --i) {
        if (log[i].service == service && log[i].args[0] == arg) {
            return i;
        }
    }
    return -1;
}

uint16_t loadColourWord(int entry, int component);

HGDIOBJ paletteObject(uint32_t handle) {
    return reinterpret_cast<HGDIOBJ>(static_cast<uintptr_t>(handle));
}

bool paletteAlive(uint32_t handle) {
    return GetObjectType(paletteObject(handle)) == OBJ_PAL;
}

void testGuard() {
    writeFileBytes("rows.cut", FOUR_BY_TWO);
    // With a palette file present the filter creates a palette itself, through the hooked
    // CreatePalette, so one left behind would be counted.
    writeFileBytes("rows.PAL", paletteFileBytes(loadColourWord));

    currentTest = "access violation in the callback";
    Held before = held();
    kctlResetF();
    rowAction = RowAction::AccessViolation;
    LoadRun run = runLoad("rows.cut", 4);
    std::vector<KrnCall> log = kernelLog();
    checkEqual(run.status, ERR_FORMAT, "status");
    checkEqual(hostSeenCode, 0, "the guard took it; the host saw nothing");
    checkReleased(before, "everything released", run.palette());
    // The abandoned load's holdings, released in the load's order: line
    // buffer, record buffer, file.
    std::vector<uintptr_t> blocks;
    uintptr_t image = 0;
    for (const KrnCall& call : log) {
        if (call.service == KRN_MEM_ALLOC) {
            blocks.push_back(static_cast<uintptr_t>(call.result));
        }
        // Only the first open is the image; the palette file is opened after it and must not
        // replace the handle.
        if (call.service == KRN_FILE_OPEN && image == 0) {
            image = static_cast<uintptr_t>(call.result);
        }
    }
    // Two and not three, although the image has two rows: the first callback faults, so the second
    // row's record is never read.
    check(blocks.size() == 2, "line buffer and one record buffer",
          static_cast<long long>(blocks.size()), 2);
    if (blocks.size() == 2) {
        int freeLine = lastCall(log, KRN_MEM_FREE, blocks[0]);
        int freeRecord = lastCall(log, KRN_MEM_FREE, blocks[1]);
        int close = lastCall(log, KRN_FILE_CLOSE, image);
        check(freeLine >= 0 && freeLine < freeRecord && freeRecord < close,
              "released: line buffer, record buffer, file");
    }
    check(paletteAlive(run.palette()), "the palette stays in the bitmap, alive: the host's");
    DeleteObject(paletteObject(run.palette()));

    // The bitmap pointer cannot be written through: the load faults storing
    // the palette it read. That palette never became the host's.
    currentTest = "access violation in the filter";
    before = held();
    // The request points at badAddress, while run.bitmap stays a filled record that nobody writes
    // to.
    run = runLoad("rows.cut", 4, static_cast<uint32_t>(badAddress));
    checkEqual(run.status, ERR_FORMAT, "status");
    checkEqual(static_cast<long long>(rowCalls.size()), 0, "no row delivered");
    // No host palette is excluded here, so one that the filter created and did not delete would
    // show as palettes +1.
    checkReleased(before, "everything released, the palette made deleted");

    // Without a palette file the palette is the kernel's default one, which is
    // the kernel's and not the filter's to delete.
    currentTest = "access violation in the filter, default palette";
    DeleteFileA("rows.PAL");
    before = held();
    kctlResetF();
    run = runLoad("rows.cut", 4, static_cast<uint32_t>(badAddress));
    log = kernelLog();
    checkEqual(run.status, ERR_FORMAT, "status");
    checkReleased(before, "everything released");
    uint32_t defaultPalette = 0;
    for (const KrnCall& call : log) {
        if (call.service == KRN_DEFAULT_PALETTE) {
            defaultPalette = static_cast<uint32_t>(call.result);
        }
    }
    check(defaultPalette != 0 && paletteAlive(defaultPalette), "the default palette lives on");
    // It is the kernel's one default palette: loads that fault storing it,
    // again and again, leave nothing behind, each handing out that object.
    for (int i = 0; i < 50; ++i) {
        // Clearing the log for each round means the handle found below comes from this load and
        // not from an earlier one.
        kctlResetF();
        run = runLoad("rows.cut", 4, static_cast<uint32_t>(badAddress));
        uint32_t handed = 0;
        for (const KrnCall& call : kernelLog()) {
            handed =
                call.service == KRN_DEFAULT_PALETTE ? static_cast<uint32_t>(call.result) : handed;
        }
        if (handed != defaultPalette || run.status != ERR_FORMAT) {
            // Recorded only when something is wrong, so the fifty rounds do not swell the passed
            // total; the break keeps one cause from being printed fifty times.
            check(false, "each faulted load hands out the one default palette", handed,
                  defaultPalette);
            break;
        }
    }
    writeFileBytes("rows.PAL", paletteFileBytes(loadColourWord));

    currentTest = "guard after a fault";
    before = held();
    run = runLoad("rows.cut", 4);
    checkEqual(run.status, FLT_OK_, "a load after a fault works");
    checkEqual(static_cast<long long>(rowCalls.size()), 2, "rows");
    checkReleased(before, "everything released", run.palette());
    DeleteObject(paletteObject(run.palette()));

    currentTest = "division by zero in the callback";
    before = held();
    rowAction = RowAction::DivideByZero;
    run = runLoad("rows.cut", 4);
    checkEqual(hostSeenCode, EXCEPTION_INT_DIVIDE_BY_ZERO, "the host's handler saw it");
    // 1007 is not FLT_OK_, so the load also ends after this row and returns the value like any
    // other callback result.
    checkEqual(run.status, 1007, "the callback went on and its result came back");
    checkReleased(before, "everything released", run.palette());
    DeleteObject(paletteObject(run.palette()));

    // The host leaves the load from inside its callback: its own exception,
    // which its handler takes and unwinds, or a longjmp. The guard lets either
    // pass as if it were not there, and the load releases what it held on the
    // way; the palette already in the bitmap is the host's.
    struct Unwind {
        const char* name;
        RowAction action;
        int jumped;
        DWORD seen;
    };
    // The last two columns are the value runLoad reports and the exception code the handler noted.
    // A longjmp reaches the handler at most as an unwind call, which it does not note, so the
    // expected code is 0.
    const Unwind unwinds[] = {
        {"host exception through the load", RowAction::HostException, JUMP_FROM_HANDLER,
         HOST_EXCEPTION},
        {"longjmp from the callback", RowAction::LongJump, JUMP_FROM_CALLBACK, 0},
    };
    for (const Unwind& c : unwinds) {
        currentTest = c.name;
        before = held();
        rowAction = c.action;
        run = runLoad("rows.cut", 4);
        // run.status is not checked here: the entry point never returned, so it still holds its
        // initial 0.
        checkEqual(run.jumped, c.jumped, "the host goes on where it meant to");
        checkEqual(hostSeenCode, c.seen, "what the host's handler saw");
        checkEqual(static_cast<long long>(rowCalls.size()), 1, "no further row");
        checkReleased(before, "everything released", run.palette());
        check(paletteAlive(run.palette()), "the palette stays in the bitmap, alive");
        DeleteObject(paletteObject(run.palette()));
    }

    currentTest = "guard after an unwind";
    before = held();
    run = runLoad("rows.cut", 4);
    checkEqual(run.status, FLT_OK_, "a load after an unwind works");
    checkEqual(static_cast<long long>(rowCalls.size()), 2, "rows");
    checkReleased(before, "everything released", run.palette());
    DeleteObject(paletteObject(run.palette()));
}

// An access violation at every call a load makes, one load per call: each
// kernel call (through the stand-in's fault control) and each system call of
// the palette reader (through the host's hooks). The guard takes each, and
// nothing the load acquired stays behind but a palette already in the
// bitmap, which is the host's.
void testGuardFaultSweep() {
    currentTest = "guard fault sweep";
    writeFileBytes("guard.cut", FOUR_BY_TWO);
    writeFileBytes("guard.PAL", paletteFileBytes(loadColourWord));
    kctlResetF();
    resetSystemCalls();
    // An undisturbed load supplies the list of calls to fault. The sweep so follows the filter if
    // its sequence of calls changes.
    LoadRun clean = runLoad("guard.cut", 4);
    const std::vector<KrnCall> log = kernelLog();
    int cleanSystemCalls[SYSTEM_CALLS];
    // Copied because resetSystemCalls clears the counts before each faulted load.
    std::copy(systemCalls, systemCalls + SYSTEM_CALLS, cleanSystemCalls);
    checkEqual(clean.status, FLT_OK_, "clean load");
    DeleteObject(paletteObject(clean.palette()));

    struct Fault {
        bool kernel;
        int32_t call; // KrnService or SystemCall
        int nth;
    };
    std::vector<Fault> faults;
    int counts[KRN_SERVICE_COUNT] = {};
    for (const KrnCall& call : log) {
        // Numbers the calls separately for each service: the third read in the log becomes
        // {KRN_FILE_READ, 3}, however many opens or allocations stand between.
        faults.push_back({true, call.service, ++counts[call.service]});
    }
    for (int call = 0; call < SYSTEM_CALLS; ++call) {
        // Each call being made exactly once is what lets the single fault at call 1 cover the
        // palette reader completely.
        checkEqual(cleanSystemCalls[call], 1, "each system call of the palette reader once");
        faults.push_back({false, call, 1});
    }
    for (const Fault& fault : faults) {
        Held before = held();
        kctlResetF();
        resetSystemCalls();
        if (fault.kernel) {
            kctlFailCallF(fault.call, fault.nth, KCTL_FAULT);
        } else {
            // Armed only after both resets, since resetSystemCalls would disarm it.
            systemFaultCall = fault.call;
            systemFaultNth = fault.nth;
        }
        LoadRun run = runLoad("guard.cut", 4);
        char what[96];
        snprintf(what, sizeof what, "fault at %s call %d",
                 fault.kernel ? KERNEL_SERVICE_NAMES[fault.call] : SYSTEM_CALL_NAMES[fault.call],
                 fault.nth);
        // Wherever the fault falls, the status is the guard's own, and the host's handler must not
        // have been offered the exception.
        check(run.status == ERR_FORMAT && hostSeenCode == 0, what, run.status, ERR_FORMAT);
        checkReleased(before, what, run.palette());
        // Nothing released twice: the kernel refuses a handle or block it
        // does not know, and GlobalFree a block that is none.
        int refused = refusedGlobalFrees;
        for (const KrnCall& call : kernelLog()) {
            const bool release = call.service == KRN_FILE_CLOSE || call.service == KRN_MEM_FREE;
            // A successful close or free returns 0, so any other result is a refused release. Live
            // counts alone would not show a second release of something already gone.
            refused += release && call.result != 0 ? 1 : 0;
        }
        check(refused == 0, what, refused, 0);
        // The fill is still there when the fault came before the palette was stored; there is then
        // nothing for the host to check or delete.
        if (run.palette() != 0xA5A5A5A5u) {
            check(paletteAlive(run.palette()), what);
            DeleteObject(paletteObject(run.palette()));
        }
    }
    // The last fault of the list is still armed for GlobalFree and would hit the next test that
    // loads a palette file.
    resetSystemCalls();
}

// A second access violation while the guard releases what an abandoned load
// held, and more: the guard takes each, and releases again what is left,
// the holding whose release faulted first (the stand-in's faults come before
// the call does anything), so that nothing stays behind.
void testGuardDoubleFault() {
    currentTest = "guard double fault";
    writeFileBytes("double.cut", FOUR_BY_TWO);
    writeFileBytes("double.PAL", paletteFileBytes(loadColourWord));
    kctlResetF();
    LoadRun clean = runLoad("double.cut", 4);
    DeleteObject(paletteObject(clean.palette()));
    // The first fault: a read of the palette's entries, with the palette
    // file, the line buffer and the image file held, released in that
    // order: close 1, free 1, close 2 (each a call later when the one
    // before it faulted and was tried again).
    int reads = 0;
    int opens = 0;
    int entryRead = 0;
    for (const KrnCall& call : kernelLog()) {
        opens += call.service == KRN_FILE_OPEN ? 1 : 0;
        // Reads are numbered over both files, as kctlFailCallF counts them. The first read after
        // the second open is taken as the palette's header and the one after it as the entries: if
        // the header is read 4, entryRead becomes 5.
        if (call.service == KRN_FILE_READ && ++reads && opens == 2 && entryRead == 0) {
            entryRead = reads + 1;
        }
    }
    check(entryRead > 0, "the palette reader reads the entries");
    struct Second {
        int32_t service;
        int nth;
    };
    struct DoubleFault {
        const char* name;
        std::vector<Second> seconds;
        int32_t files;
        int32_t blocks;
    };
    // Each case lists the releases that fault, by service and by call number within that service.
    const DoubleFault cases[] = {
        {"the palette file's close faults", {{KRN_FILE_CLOSE, 1}}, 1, 0},
        {"the line buffer's free faults", {{KRN_MEM_FREE, 1}}, 0, 1},
        {"the image file's close faults", {{KRN_FILE_CLOSE, 2}}, 1, 0},
        {"every release faults",
         {{KRN_FILE_CLOSE, 1}, {KRN_MEM_FREE, 1}, {KRN_FILE_CLOSE, 2}},
         2,
         1},
    };
    for (const DoubleFault& c : cases) {
        currentTest = c.name;
        const Held before = held();
        kctlResetF();
        kctlFailCallF(KRN_FILE_READ, entryRead, KCTL_FAULT);
        // Every armed fault ends one try of the release. The longest list has three, so four tries
        // are enough, within the RELEASE_TRIES of 8 that runGuarded allows.
        for (const Second& second : c.seconds) {
            kctlFailCallF(second.service, second.nth, KCTL_FAULT);
        }
        const LoadRun run = runLoad("double.cut", 4);
        checkEqual(run.status, ERR_FORMAT, "status");
        checkEqual(hostSeenCode, 0, "the guard took both; the host saw nothing");
        // No palette is excluded: the load is abandoned while the entries are still being read,
        // before there could be one to hand over.
        checkReleased(before, "everything released");
    }
    currentTest = "guard after a double fault";
    kctlResetF();
    const Held before = held();
    const LoadRun run = runLoad("double.cut", 4);
    checkEqual(run.status, FLT_OK_, "a load after a double fault works");
    checkReleased(before, "everything released", run.palette());
    DeleteObject(paletteObject(run.palette()));
}

// Entry 100, component 2 gives 100 * 5 + 2 = 502, which is 0x1F6; the low byte F6 remains and the
// word is 0x77F6. The multipliers 3, 4 and 5 keep the three components apart.
uint16_t loadColourWord(int entry, int component) {
    // High bytes set: only the low byte counts.
    return static_cast<uint16_t>(0x7700 | ((entry * (component + 3) + component) & 0xFF));
}

void testLoadPalette() {
    writeFileBytes("pal.cut", ONE_PIXEL);

    currentTest = "palette missing";
    DeleteFileA("pal.PAL");
    kctlResetF();
    LoadRun run = runLoad("pal.cut", 1);
    std::vector<KrnCall> log = kernelLog();
    checkEqual(run.status, FLT_OK_, "status");
    int defaultCall = -1;
    for (size_t i = 0; i < log.size(); ++i) {
        if (log[i].service == KRN_DEFAULT_PALETTE) {
            defaultCall = static_cast<int>(i);
        }
    }
    check(defaultCall >= 0 && log[defaultCall].args[0] == 8, "krnDefaultPalette(8) called");
    // The first condition guards the index: && stops before log[-1] when no such call was found.
    check(defaultCall >= 0 && run.palette() == static_cast<uint32_t>(log[defaultCall].result) &&
              run.palette() != 0,
          "the bitmap holds the default palette");
    PALETTEENTRY entries[256];
    HPALETTE palette = reinterpret_cast<HPALETTE>(static_cast<uintptr_t>(run.palette()));
    checkEqual(GetPaletteEntries(palette, 0, 256, entries), 256, "default palette entries");
    // A host that deletes it anyway gets it made again.
    DeleteObject(palette);
    run = runLoad("pal.cut", 1);
    checkEqual(run.status, FLT_OK_, "a load after the default palette was deleted");
    check(paletteAlive(run.palette()), "the default palette made again");

    currentTest = "palette malformed";
    Bytes bad = paletteFileBytes(loadColourWord);
    // One wrong header byte is enough for the file to be refused.
    bad[1] = 'X';
    writeFileBytes("pal.PAL", bad);
    run = runLoad("pal.cut", 1);
    checkEqual(run.status, FLT_OK_, "status");
    // A malformed file is treated differently from a missing one: the bitmap gets a null palette,
    // not the default one, and the load still succeeds.
    checkEqual(run.palette(), 0, "null palette in the bitmap");

    currentTest = "palette colours";
    // Padding bytes that never become colours.
    writeFileBytes("pal.PAL", paletteFileBytes(loadColourWord, 0xEE));
    Held before = held();
    run = runLoad("pal.cut", 1);
    checkEqual(run.status, FLT_OK_, "status");
    palette = reinterpret_cast<HPALETTE>(static_cast<uintptr_t>(run.palette()));
    check(palette != nullptr, "a palette");
    // Without an array to fill, GetPaletteEntries returns the number of entries in the palette.
    checkEqual(GetPaletteEntries(palette, 0, 0, nullptr), 256, "256 entries");
    // Preset to 0xFF so that a flag of 0 can only come from the call.
    memset(entries, 0xFF, sizeof entries);
    checkEqual(GetPaletteEntries(palette, 0, 256, entries), 256, "entries read back");
    bool same = true;
    // A reader that ignored the block boundaries would look for entry 78 at 40 + 6 * 78 = 508 and
    // pick up the 0xEE padding there, so this comparison also tests the block rule.
    for (int i = 0; i < 256; ++i) {
        same = same && entries[i].peRed == (loadColourWord(i, 0) & 0xFF) &&
               entries[i].peGreen == (loadColourWord(i, 1) & 0xFF) &&
               entries[i].peBlue == (loadColourWord(i, 2) & 0xFF) && entries[i].peFlags == 0;
    }
    check(same, "every colour from the low bytes, flags 0");
    checkReleased(before, "everything released", run.palette());
    DeleteObject(palette);
}

void testSave() {
    const uint8_t pixels[] = {0x05, 0x06};
    HPALETTE palette = makePalette(saveColour);

    currentTest = "save 2x1";
    // Files left by an earlier run would otherwise satisfy the checks even if this save wrote
    // nothing.
    DeleteFileA("save.cut");
    DeleteFileA("save.PAL");
    Held before = held();
    SaveRun run = runSave("save.cut", 2, 1, pixels, palette);
    checkEqual(run.status, FLT_OK_, "status");
    Bytes file;
    check(readFileBytes("save.cut", file), "image file written");
    const Bytes expected = {0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x02, 0x05, 0x06, 0x00};
    check(file == expected, "the 12 bytes", static_cast<long long>(file.size()), 12);
    Bytes paletteFile;
    check(readFileBytes("save.PAL", paletteFile), "palette file written");
    checkEqual(static_cast<long long>(paletteFile.size()), 2048, "palette file size");
    if (paletteFile.size() == 2048) {
        const uint8_t header[40] = {0x41, 0x48, 0xE3, 0, 0,    0, 0x0A, 0, 0,    0,
                                    0,    0,    0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0};
        check(memcmp(paletteFile.data(), header, 40) == 0, "palette header");
        // saveColour's bytes are widened to words, so the expected high bytes are zero. The lambda
        // captures nothing and so converts to the plain function pointer that paletteFileBytes
        // takes.
        Bytes want = paletteFileBytes([](int entry, int component) -> uint16_t {
            PALETTEENTRY colour = saveColour(entry);
            return component == 0 ? colour.peRed : component == 1 ? colour.peGreen : colour.peBlue;
        });
        check(paletteFile == want, "entries by the block rule, zero padding");
    }
    checkReleased(before, "everything released");
    // The three ranges are the fields runSave filled itself: two pointers, three conversion
    // arguments and three routines. Their own bytes are not compared here, only everything around
    // them.
    check(onlyFieldsChanged(run.request, {{0, 8}, {16, 12}, {1694, 12}}), "request untouched");

    currentTest = "conversion arguments";
    checkEqual(static_cast<long long>(beginCalls.size()), 1, "begin once");
    checkEqual(static_cast<long long>(fetchCalls.size()), 1, "fetch per row");
    checkEqual(static_cast<long long>(endCalls.size()), 1, "end once");
    const uint32_t bitmap = address(run.bitmap.data());
    // begin and end are given the address of this field inside the request, so the expected value
    // is computed from the record and not from ARG_A.
    const uint32_t argA = address(run.request.data() + SaveRequest::conversionArgA);
    if (beginCalls.size() == 1) {
        const uint32_t* a = beginCalls[0].args;
        checkEqual(a[0], bitmap, "begin 1: bitmap");
        checkEqual(a[2], 8, "begin 3: bitsPerPixel 8");
        checkEqual(a[3], argA, "begin 4: address of conversionArgA");
        checkEqual(a[5], 1, "begin 6: 1");
        checkEqual(a[6], ARG_B, "begin 7: conversionArgB");
        checkEqual(a[7], ARG_C, "begin 8: conversionArgC");
    }
    if (fetchCalls.size() == 1 && beginCalls.size() == 1) {
        const uint32_t* a = fetchCalls[0].args;
        checkEqual(a[0], bitmap, "fetch 1: bitmap");
        checkEqual(a[1], CONVERSION_STATE, "fetch 2: conversionState");
        checkEqual(a[2], address(rowMemory), "fetch 3: rowBuffer");
        checkEqual(a[3], 0, "fetch 4: row");
        checkEqual(a[4], 1, "fetch 5: 1");
        checkEqual(a[5], ARG_A, "fetch 6: conversionArgA");
        checkEqual(a[6], ARG_B, "fetch 7: conversionArgB");
        checkEqual(a[7], ARG_C, "fetch 8: conversionArgC");
        checkEqual(a[8], CONVERSION_EXTRA, "fetch 9: conversionExtra");
    }
    if (endCalls.size() == 1 && beginCalls.size() == 1) {
        const uint32_t* a = endCalls[0].args;
        checkEqual(a[0], bitmap, "end 1: bitmap");
        // The same addresses as at the begin call show that end can clean up exactly what begin
        // stored there.
        checkEqual(a[1], beginCalls[0].args[1], "end 2: address of conversionState");
        checkEqual(a[2], argA, "end 3: address of conversionArgA");
        checkEqual(a[3], beginCalls[0].args[4], "end 4: address of rowBuffer");
        checkEqual(a[4], beginCalls[0].args[8], "end 5: address of conversionExtra");
    }

    currentTest = "conversionArgA changed in place";
    const uint8_t threeRows[] = {1, 1, 2, 2, 3, 3};
    // Differs from ARG_A only in its last byte; runSave puts the setting back to 0 afterwards.
    newConversionArgA = 0x0A0A0A99;
    run = runSave("save.cut", 2, 3, threeRows, palette);
    checkEqual(run.status, FLT_OK_, "status");
    checkEqual(static_cast<long long>(fetchCalls.size()), 3, "fetch per row");
    for (const FetchCall& call : fetchCalls) {
        checkEqual(call.args[5], 0x0A0A0A99, "fetch sees the new value");
    }
    if (endCalls.size() == 1) {
        checkEqual(endCalls[0].args[2], address(run.request.data() + SaveRequest::conversionArgA),
                   "end gets the same field's address");
    }

    currentTest = "begin fails";
    beginResult = 0;
    run = runSave("save.cut", 2, 1, pixels, palette);
    // A failed begin determines the status directly, so the 0 comes back as it is.
    checkEqual(run.status, 0, "status is begin's result");
    checkEqual(static_cast<long long>(fetchCalls.size() + endCalls.size()), 0,
               "neither fetch nor end");

    currentTest = "fetch fails";
    before = held();
    // The second of three rows fails, so one row has already been delivered. The conversion was
    // begun, and end must therefore still be called once.
    fetchFailAt = 1;
    run = runSave("save.cut", 2, 3, threeRows, palette);
    checkEqual(run.status, ERR_FORMAT, "status");
    checkEqual(static_cast<long long>(endCalls.size()), 1, "end once");
    checkReleased(before, "everything released");

    currentTest = "bits per pixel";
    // The three bytes are not an image, only something to recognise. Their survival shows that the
    // depth of 24 is refused before the file is opened for writing.
    writeFileBytes("keep.cut", {1, 2, 3});
    DeleteFileA("keep.PAL");
    run = runSave("keep.cut", 2, 1, pixels, palette, 24);
    checkEqual(run.status, ERR_BITS_PER_PIXEL, "status");
    check(readFileBytes("keep.cut", file) && file == Bytes{1, 2, 3}, "existing file untouched");
    check(!fileExists("keep.PAL"), "no palette file");
    checkEqual(static_cast<long long>(beginCalls.size()), 0, "begin not called");

    currentTest = "prepare flag";
    kctlResetF();
    // The last two arguments are the usual depth of 8 and a prepare flag of 1; the other saves
    // pass 0.
    run = runSave("save.cut", 2, 1, pixels, palette, 8, 1);
    std::vector<KrnCall> log = kernelLog();
    int prepared = 0;
    for (const KrnCall& call : log) {
        if (call.service == KRN_PREPARE_BITMAP) {
            ++prepared;
            check(call.args[0] == 0 && call.args[1] == address(run.bitmap.data()) &&
                      call.args[2] == 0,
                  "krnPrepareBitmap(null, bitmap, 0)");
        }
    }
    checkEqual(prepared, 1, "called once");

    currentTest = "save then load";
    run = runSave("save.cut", 2, 3, threeRows, palette);
    LoadRun load = runLoad("save.cut", 2);
    checkEqual(load.status, FLT_OK_, "status");
    checkEqual(static_cast<long long>(rowCalls.size()), 3, "rows");
    for (size_t i = 0; i < rowCalls.size(); ++i) {
        // Rows are two bytes wide, so row 1 is the bytes at 2 and 3 of threeRows.
        check(rowCalls[i].pixels == Bytes(threeRows + 2 * i, threeRows + 2 * i + 2), "pixels");
    }
    PALETTEENTRY entries[256];
    HPALETTE loaded = reinterpret_cast<HPALETTE>(static_cast<uintptr_t>(load.palette()));
    GetPaletteEntries(loaded, 0, 256, entries);
    bool same = true;
    for (int i = 0; i < 256; ++i) {
        PALETTEENTRY want = saveColour(i);
        same = same && entries[i].peRed == want.peRed && entries[i].peGreen == want.peGreen &&
               entries[i].peBlue == want.peBlue;
    }
    check(same, "colours back");
    // Two palettes to delete: the one the load created and handed over, and the one the host made
    // for its saves.
    DeleteObject(loaded);
    DeleteObject(palette);
}

// The path rule under the process's ANSI code page: the image path a . b 95 5C c
// holds the double-byte character 95 5C under code page 932 and a backslash
// under a single-byte code page. Which palette file a save creates shows the
// rule.
void testCodePagePath() {
    currentTest = "code page path rule";
    // The literal is split because a hexadecimal escape takes in every hex digit that follows, and
    // the letter c is one: written together it would no longer be the byte 5C followed by c.
    const char imagePath[] = "a.b\x95\x5c"
                             "c";
    const char directory[] = "a.b\x95";
    const char directoryPalette[] = "a.b\x95\x5c"
                                    "c.PAL";
    // Asks the system about the process's ANSI code page, so the test adapts its expectation to
    // whichever page it runs under.
    const bool doubleByte = IsDBCSLeadByte(0x95) != 0;
    DeleteFileA("a.PAL");
    DeleteFileA(directoryPalette);
    if (!doubleByte) {
        // In this case 5C separates a directory from the file c, so the directory must exist
        // before the save. One left by an earlier run is accepted.
        check(CreateDirectoryA(directory, nullptr) || GetLastError() == ERROR_ALREADY_EXISTS,
              "directory a.b 95 for the single-byte case");
    }
    const uint8_t pixels[] = {3};
    HPALETTE palette = makePalette(saveColour);
    SaveRun run = runSave(imagePath, 1, 1, pixels, palette);
    checkEqual(run.status, FLT_OK_, "status");
    check(fileExists(imagePath), "image file");
    // As one character, 95 5C leaves a plain file name whose extension starts at the dot, and .PAL
    // replaces it: a.PAL. As a separator, it puts the dot into the directory part; the file name c
    // has no extension, so .PAL is added at the end.
    if (doubleByte) {
        check(fileExists("a.PAL"), "code page 932: a.PAL");
    } else {
        check(fileExists(directoryPalette), "single-byte code page: the path and .PAL");
        check(!fileExists("a.PAL"), "single-byte code page: no a.PAL");
    }
    // The load derives the same path.
    LoadRun load = runLoad(imagePath, 1);
    checkEqual(load.status, FLT_OK_, "load status");
    PALETTEENTRY entry{};
    GetPaletteEntries(reinterpret_cast<HPALETTE>(static_cast<uintptr_t>(load.palette())), 7, 1,
                      &entry);
    // Entry 7 of saveColour is red 7 and green 255 - 7 = 248, which shows that the load found the
    // file this save wrote and did not fall back on another palette.
    check(entry.peRed == 7 && entry.peGreen == 248, "the load reads the saved palette");
    DeleteObject(reinterpret_cast<HPALETTE>(static_cast<uintptr_t>(load.palette())));
    DeleteObject(palette);
}

// Every kernel call of a load and of a save failed in turn: the documented
// status, and everything released.
void testFaultSweep() {
    writeFileBytes("sweep.cut", FOUR_BY_TWO);
    writeFileBytes("sweep.PAL", paletteFileBytes(loadColourWord));
    kctlResetF();
    LoadRun clean = runLoad("sweep.cut", 4);
    std::vector<KrnCall> log = kernelLog();
    checkEqual(clean.status, FLT_OK_, "clean load");
    DeleteObject(reinterpret_cast<HGDIOBJ>(static_cast<uintptr_t>(clean.palette())));

    currentTest = "load fault sweep";
    int counts[KRN_SERVICE_COUNT] = {};
    int opens = 0, imageReads = 0, allocs = 0;
    bool paletteOpen = false;
    uintptr_t paletteHandle = 0;
    for (const KrnCall& call : log) {
        int nth = ++counts[call.service];
        int32_t want;
        switch (call.service) {
        case KRN_FILE_OPEN:
            want = ++opens == 1 ? ERR_FILE_OPEN : FLT_OK_; // a missing palette is no error
            if (opens == 2) {
                paletteOpen = true;
                paletteHandle = static_cast<uintptr_t>(call.result);
            }
            break;
        case KRN_FILE_READ:
            // Which file a read belongs to follows from its place in the log: between the second
            // open and the close of that handle it is the palette's.
            if (paletteOpen) {
                want = FLT_OK_; // palette reads fail into a null or black palette
            } else {
                // A failure of the first read of the image is a format error; later reads belong
                // to the rows and give ERR_BAD_ROW.
                want = ++imageReads == 1 ? ERR_FORMAT : ERR_BAD_ROW;
            }
            break;
        case KRN_MEM_ALLOC:
            ++allocs;
            want = ERR_NO_MEMORY;
            break;
        case KRN_FILE_CLOSE:
            if (call.args[0] == paletteHandle) {
                paletteOpen = false;
            }
            // Continues the loop and not just the switch, so no load is run for this entry.
            continue;
        default:
            continue; // faults that the stand-in does not inject
        }
        Held before = held();
        kctlResetF();
        kctlFailCallF(call.service, nth, 0);
        LoadRun run = runLoad("sweep.cut", 4);
        check(run.status == want, "status", run.status, want);
        checkReleased(before, "everything released", run.palette());
        if (run.palette() != 0xA5A5A5A5u) {
            DeleteObject(reinterpret_cast<HGDIOBJ>(static_cast<uintptr_t>(run.palette())));
        }
    }
    checkEqual(opens, 2, "sweep covered both opens");
    // Three in a clean load: the line buffer and one record buffer for each of the two rows.
    checkEqual(allocs, 3, "sweep covered every allocation");

    currentTest = "save fault sweep";
    const uint8_t pixels[] = {1, 2, 3, 4, 5, 6, 7, 8};
    HPALETTE palette = makePalette(saveColour);
    kctlResetF();
    // This overwrites sweep.cut and sweep.PAL, which the load sweep above no longer needs.
    runSave("sweep.cut", 4, 2, pixels, palette);
    log = kernelLog();
    int saveCounts[KRN_SERVICE_COUNT] = {};
    int saveOpens = 0;
    uintptr_t imageHandle = 0;
    for (const KrnCall& call : log) {
        int nth = ++saveCounts[call.service];
        int32_t want;
        if (call.service == KRN_FILE_OPEN) {
            // The palette file that cannot be created fails no save.
            want = ++saveOpens == 1 ? ERR_FILE_OPEN : FLT_OK_;
            // Noted from the clean save, whose log supplies the handle in each write entry; the
            // comparison below tells the image's writes from the palette file's within that same
            // log.
            if (saveOpens == 1) {
                imageHandle = static_cast<uintptr_t>(call.result);
            }
        } else if (call.service == KRN_MEM_ALLOC) {
            want = ERR_NO_MEMORY;
        } else if (call.service == KRN_FILE_WRITE) {
            // An image file that did not reach the disk whole is reported; the
            // palette file's writes fail no save.
            want = call.args[0] == imageHandle ? ERR_FILE_OPEN : FLT_OK_;
        } else {
            continue;
        }
        Held before = held();
        kctlResetF();
        kctlFailCallF(call.service, nth, 0);
        SaveRun run = runSave("sweep.cut", 4, 2, pixels, palette);
        check(run.status == want, "status", run.status, want);
        checkReleased(before, "everything released");
        // Both conditions are needed: saveOpens stays 1 for all entries up to the second open,
        // among them allocations and writes that fail after the conversion has begun.
        const bool imageOpenFails = call.service == KRN_FILE_OPEN && saveOpens == 1;
        // A save that cannot open its image is expected to make no end call. Every other failure
        // in this sweep must still bring exactly one.
        checkEqual(static_cast<long long>(endCalls.size()), imageOpenFails ? 0 : 1,
                   "end called once after begin");
    }
    checkEqual(saveOpens, 2, "sweep covered both opens");
    DeleteObject(palette);
}

bool setUp() {
    filter = LoadLibraryA("cutflt.dll");
    if (filter == nullptr) {
        printf("cannot load cutflt.dll (error %lu)\n", GetLastError());
        return false;
    }
    // QZCORE.dll is expected in the process already, brought in by the filter's imports. Asking
    // for the loaded module gives the very copy the filter uses, with its log and counts.
    kernel = GetModuleHandleA("QZCORE.dll");
    if (kernel == nullptr) {
        printf("cutflt.dll did not bring QZCORE.dll in\n");
        return false;
    }
    entryDllMain = GetProcAddress(filter, MAKEINTRESOURCEA(1));
    entryInfo = GetProcAddress(filter, MAKEINTRESOURCEA(100));
    entryLoad = GetProcAddress(filter, MAKEINTRESOURCEA(101));
    entrySave = GetProcAddress(filter, MAKEINTRESOURCEA(102));
    if (entryInfo == nullptr || entryLoad == nullptr || entrySave == nullptr) {
        printf("cutflt.dll lacks an entry point at its ordinal\n");
        return false;
    }
    kernelOpen = reinterpret_cast<OpenFunction>(
        reinterpret_cast<void*>(GetProcAddress(kernel, MAKEINTRESOURCEA(189))));
    kernelClose = reinterpret_cast<HandleFunction>(
        reinterpret_cast<void*>(GetProcAddress(kernel, MAKEINTRESOURCEA(188))));
    kernelSeek = reinterpret_cast<SeekFunction>(
        reinterpret_cast<void*>(GetProcAddress(kernel, MAKEINTRESOURCEA(191))));
    // Stops at the first export that is missing, leaving the later pointers null; no test runs in
    // that case.
    bool ok = kernelOpen != nullptr && kernelClose != nullptr && kernelSeek != nullptr &&
              loadFunction(kernel, "kctlReset", kctlResetF) &&
              loadFunction(kernel, "kctlLogCount", kctlLogCountF) &&
              loadFunction(kernel, "kctlLogEntry", kctlLogEntryF) &&
              loadFunction(kernel, "kctlFailCall", kctlFailCallF) &&
              loadFunction(kernel, "kctlOpenFiles", kctlOpenFilesF) &&
              loadFunction(kernel, "kctlLiveMemBlocks", kctlLiveMemBlocksF);
    if (!ok) {
        printf("QZCORE.dll lacks a service or a control\n");
        return false;
    }
    // Done before any entry point is called, so the filter's blocks and palettes are counted from
    // the first one on.
    if (!hookSystemCalls(filter)) {
        return false;
    }
    // Test files live in a directory of their own.
    CreateDirectoryA("abi-files", nullptr);
    // Changed only after the library was loaded by its bare name, since the current directory is
    // one of the places searched. The directory may exist already, so this result decides and not
    // that of CreateDirectoryA.
    return SetCurrentDirectoryA("abi-files") != 0;
}

} // namespace

int main(int argc, char** argv) {
    if (!setUp()) {
        // A failed start prints the same kind of last line as a finished run, so whoever reads the
        // totals sees a failure and not an empty result.
        printf("0 passed, 1 failed\n");
        return 1;
    }
    if (argc == 3 && strcmp(argv[1], "--code-page") == 0) {
        currentTest = "code page";
        // A different code page counts as one failed check; the tests still run, but the exit
        // status will be 1.
        checkEqual(GetACP(), atoi(argv[2]), "the process's ANSI code page");
    }
    testExports();
    testDllMain();
    testInfo();
    testLoadRows();
    testCallbackResults();
    testGuard();
    testGuardFaultSweep();
    testGuardDoubleFault();
    testLoadPalette();
    testSave();
    testCodePagePath();
    testFaultSweep();
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
