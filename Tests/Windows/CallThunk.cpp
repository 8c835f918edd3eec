// QvCallMeasured: calls a function with 32-bit arguments pushed right to left, as a stdcall or
// cdecl caller does, and records what the callee left behind. Written in assembly so that no
// compiler decision (deferred pops, a frame pointer, outgoing-argument areas) hides a stack pointer
// that the callee got wrong.
//
//   uint32_t QvCallMeasured(const void *Function, const uint32_t *Arguments, uint32_t Count,
//                           CallRecord *Record)    (cdecl; returns the callee's EAX)
#include "WineSupport.h"

#if defined(__i386__)
__asm__(".text\n"
        ".globl _QvCallMeasured\n"
        "_QvCallMeasured:\n"
        "    pushl %ebp\n"
        "    movl %esp, %ebp\n"
        "    pushl %ebx\n"
        "    pushl %esi\n"
        "    pushl %edi\n"
        "    movl 12(%ebp), %ecx\n" // Arguments
        "    movl 16(%ebp), %edx\n" // Count
        "1:  testl %edx, %edx\n"
        "    jz 2f\n"
        "    decl %edx\n"
        "    pushl (%ecx,%edx,4)\n"
        "    jmp 1b\n"
        "2:  movl 8(%ebp), %eax\n"
        "    movl $0x0B0B0B0B, %ebx\n"
        "    movl $0x51515151, %esi\n"
        "    movl $0xD1D1D1D1, %edi\n"
        "    call *%eax\n"
        "    movl %esp, %ecx\n" // the stack pointer the callee left
        "    leal -12(%ebp), %edx\n"
        "    subl %edx, %ecx\n"
        "    movl 20(%ebp), %edx\n" // Record
        "    movl %ecx, 0(%edx)\n"
        "    movl %ebx, 4(%edx)\n"
        "    movl %esi, 8(%edx)\n"
        "    movl %edi, 12(%edx)\n"
        "    leal -12(%ebp), %esp\n"
        "    popl %edi\n"
        "    popl %esi\n"
        "    popl %ebx\n"
        "    popl %ebp\n"
        "    ret\n");
#else
#error "the call thunk is i386 code"
#endif
