// Runs a command on which the system refuses the sockets of one address
// family, as where IPv6 (or IPv4) is switched off: socket(AF_INET6, ...) (or
// AF_INET) fails with EAFNOSUPPORT. Exit status 77 when the filter cannot be
// installed here.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#if defined(__x86_64__)
#define NATIVE_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define NATIVE_ARCH AUDIT_ARCH_AARCH64
#endif

int main(int argc, char** argv) {
    const bool known =
        argc >= 3 && (std::strcmp(argv[1], "ipv4") == 0 || std::strcmp(argv[1], "ipv6") == 0);
    if (!known) {
        std::fprintf(stderr, "usage: without_family ipv4|ipv6 COMMAND [ARGUMENT...]\n");
        return 2;
    }
#ifndef NATIVE_ARCH
    std::fprintf(stderr, "without_family: no filter for this architecture\n");
    return 77;
#else
    const unsigned family = std::strcmp(argv[1], "ipv4") == 0 ? AF_INET : AF_INET6;
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NATIVE_ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),  // the low half
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, family, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAFNOSUPPORT & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        std::fprintf(stderr, "without_family: %s\n", std::strerror(errno));
        return 77;
    }
    execvp(argv[2], argv + 2);
    std::fprintf(stderr, "without_family: %s: %s\n", argv[2], std::strerror(errno));
    return 127;
#endif
}
