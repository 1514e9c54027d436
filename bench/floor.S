/* The floor: the system calls a normal run of hello makes, in its order and with its arguments,
   and no other work. Whatever hello costs beyond this is the cost of its own code. */

#include <asm/unistd.h>

#define ARCH_SET_FS 0x1002
#define RLIMIT_STACK 3
#define TIOCGWINSZ 0x5413
#define ALT_STACK_SIZE 262144
#define STACK_LIMIT (16 << 20)
/* SA_SIGINFO | SA_ONSTACK | SA_RESTART | SA_RESETHAND | SA_RESTORER */
#define HANDLER_FLAGS 0x9c000004

        .text
        .globl _start
        .type _start, @function
_start:
        lea tcb(%rip), %rsi
        mov %rsi, (%rsi)                /* the control block points at itself */
        mov $ARCH_SET_FS, %edi
        mov $__NR_arch_prctl, %eax
        syscall

        xor %edi, %edi
        mov $RLIMIT_STACK, %esi
        xor %edx, %edx
        lea old_limit(%rip), %r10
        mov $__NR_prlimit64, %eax
        syscall
        /* Raise the soft limit to 16 MiB, or the hard limit where lower, only when below it. */
        mov old_limit+8(%rip), %rax
        mov $STACK_LIMIT, %ecx
        cmp %rcx, %rax
        cmova %rcx, %rax
        cmp %rax, old_limit(%rip)
        jae 1f
        mov %rax, new_limit(%rip)
        mov old_limit+8(%rip), %rax
        mov %rax, new_limit+8(%rip)
        xor %edi, %edi
        mov $RLIMIT_STACK, %esi
        lea new_limit(%rip), %rdx
        xor %r10d, %r10d
        mov $__NR_prlimit64, %eax
        syscall
1:
        lea alt_stack_desc(%rip), %rdi
        xor %esi, %esi
        mov $__NR_sigaltstack, %eax
        syscall

        lea action(%rip), %rsi
        mov $11, %edi                   /* SIGSEGV */
        call install
        mov $4, %edi                    /* SIGILL */
        call install
        mov $7, %edi                    /* SIGBUS */
        call install
        mov $8, %edi                    /* SIGFPE */
        call install

        mov $__NR_gettid, %eax
        syscall

        mov $2, %edi
        mov $TIOCGWINSZ, %esi
        lea winsize(%rip), %rdx
        mov $__NR_ioctl, %eax
        syscall

        mov $2, %edi
        lea line1(%rip), %rsi
        mov $1, %edx
        mov $__NR_writev, %eax
        syscall

        mov $2, %edi
        lea line2(%rip), %rsi
        mov $1, %edx
        mov $__NR_writev, %eax
        syscall

        xor %edi, %edi
        mov $__NR_exit_group, %eax
        syscall
        hlt
        .size _start, . - _start

install:                                /* rt_sigaction(%edi, %rsi, NULL, 8) */
        xor %edx, %edx
        mov $8, %r10d
        mov $__NR_rt_sigaction, %eax
        syscall
        ret

on_fatal:                               /* never reached on a normal run */
        mov $134, %edi
        mov $__NR_exit_group, %eax
        syscall
        hlt

restore:
        mov $__NR_rt_sigreturn, %eax
        syscall

        .section .rodata
        .balign 8
action:                                 /* the kernel's struct sigaction */
        .quad on_fatal, HANDLER_FLAGS, restore, 0
alt_stack_desc:
        .quad alt_stack, 0, ALT_STACK_SIZE
text1:  .ascii "42 world\n"
text2:  .ascii "43\n"
        .balign 8
line1:  .quad text1, 9
line2:  .quad text2, 3

        .bss
        .balign 64
tcb:    .zero 64
old_limit:
        .zero 16
new_limit:
        .zero 16
winsize:
        .zero 8
        .balign 16
alt_stack:
        .zero ALT_STACK_SIZE

        .section .note.GNU-stack, "", @progbits
