// SPDX-License-Identifier: MIT
// The access-violation guard around a load, as a structured-exception frame of
// our own: mingw's gcc has no __try on 32-bit x86.
//
// On 32-bit Windows each thread keeps a chain of exception registration
// records, headed at fs:[0]; a record is {next, handler} and lives on the
// stack of the function that linked it. When an exception is raised, the
// system calls the handlers from the head of the chain down until one takes
// the exception.
//
// 1. guardedCall (assembly below) saves the callee-saved registers, notes its
//    stack pointer in the frame, links the frame at the head of the chain,
//    calls body(context), unlinks the frame and returns the body's status.
// 2. guardHandler answers "continue search" to every exception but an access
//    violation (0xC0000005): such an exception goes on to the frames below
//    ours, the host's, as if the guard were not there.
// 3. For an access violation it calls RtlUnwind, which gives every frame
//    linked above ours (the host's callback may have some) its unwind call and
//    leaves our frame at the head of the chain, marks the frame, and jumps to
//    guardResume. That puts the stack pointer back where guardedCall noted it
//    and finishes guardedCall as in step 1, with FLT_ERR_FORMAT. Whatever the
//    load was doing below that point is abandoned, as an __except block
//    abandons it.
// 4. runGuarded, with the frame gone from the chain and back in ordinary code,
//    calls release for what the abandoned load held, through guardedCall
//    with a frame of its own: an access violation in the release ends that
//    call as in step 3, and runGuarded calls release again for what is left,
//    up to RELEASE_TRIES times.
// 5. A frame below ours that takes another exception (the host's handler, a
//    compiler's __except or catch) or a longjmp past the load unwinds the
//    frames above its own, ours among them: the system calls guardHandler
//    with the unwinding flag set. As a __finally block would, it calls
//    release for what the abandoned load held, then answers "continue
//    search" and lets the unwind go on; the host sees the same as without
//    the guard.
#include "filter/platform.h"

#include <windows.h>

namespace {

// An exception registration record followed by the guard's own fields; the
// assembly relies on these offsets.
struct GuardFrame {
    GuardFrame* next;      // 0: the record below in the chain
    void* handler;         // 4: guardHandler
    uintptr_t resumeStack; // 8: guardedCall's stack pointer after saving registers
    int32_t faulted;       // 12: set when an access violation ended the body
    void (*release)(void*);
    void* context;
};
static_assert(offsetof(GuardFrame, next) == 0 && offsetof(GuardFrame, handler) == 4 &&
                  offsetof(GuardFrame, resumeStack) == 8,
              "guard frame layout used by the assembly");

} // namespace

extern "C" {
int32_t cutGuardedCall(GuardFrame* frame, int32_t (*body)(void*), void* context);
[[noreturn]] void cutGuardResume(GuardFrame* frame);
}

// cdecl, as the C declarations above. Offsets from %esp after the four pushes:
// 16 return address, 20 frame, 24 body, 28 context.
asm(R"(
    .text
    .globl _cutGuardedCall
_cutGuardedCall:
    pushl %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl 20(%esp), %eax
    movl %esp, 8(%eax)
    movl %fs:0, %edx
    movl %edx, 0(%eax)
    movl %eax, %fs:0
    pushl 28(%esp)
    call *28(%esp)
    addl $4, %esp
.LcutGuardReturn:
    movl 20(%esp), %ecx
    movl 0(%ecx), %edx
    movl %edx, %fs:0
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret

    .globl _cutGuardResume
_cutGuardResume:
    movl 4(%esp), %ecx
    movl 8(%ecx), %esp
    movl $-9, %eax
    jmp .LcutGuardReturn
)");
static_assert(FLT_ERR_FORMAT == -9, "the status guardResume returns");

namespace {

EXCEPTION_DISPOSITION __cdecl guardHandler(EXCEPTION_RECORD* record, void* establisherFrame,
                                           CONTEXT* context, void* dispatcherContext) {
    (void)context;
    (void)dispatcherContext;
    auto* frame = static_cast<GuardFrame*>(establisherFrame);
    if ((record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) != 0) {
        frame->release(frame->context);
        return ExceptionContinueSearch;
    }
    if (record->ExceptionCode != EXCEPTION_ACCESS_VIOLATION) {
        return ExceptionContinueSearch;
    }
    RtlUnwind(frame, nullptr, record, nullptr);
    frame->faulted = 1;
    cutGuardResume(frame);
}

} // namespace

namespace {

struct ReleaseCall {
    void (*release)(void*);
    void* context;
};

int32_t callRelease(void* call) {
    auto* c = static_cast<ReleaseCall*>(call);
    c->release(c->context);
    return FLT_OK;
}

void releaseNothing(void*) {}

// A release that faults stops where it faulted, with that holding and the
// ones after it still held (each is marked released once its release call
// has returned), and is called again for them, as the first release is
// called for a holding whose release faulted in the load. A holding whose
// release faults on every try stays held, with those after it.
constexpr int RELEASE_TRIES = 8;

} // namespace

int32_t runGuarded(int32_t (*body)(void*), void (*release)(void*), void* context) {
    GuardFrame frame{};
    frame.handler = reinterpret_cast<void*>(guardHandler);
    frame.release = release;
    frame.context = context;
    const int32_t status = cutGuardedCall(&frame, body, context);
    if (!frame.faulted) {
        return status;
    }
    // The release of the abandoned load, under a guard of its own.
    ReleaseCall call{release, context};
    for (int tries = 0; tries < RELEASE_TRIES; ++tries) {
        GuardFrame releaseFrame{};
        releaseFrame.handler = reinterpret_cast<void*>(guardHandler);
        releaseFrame.release = releaseNothing;
        cutGuardedCall(&releaseFrame, callRelease, &call);
        if (!releaseFrame.faulted) {
            break;
        }
    }
    return FLT_ERR_FORMAT;
}
