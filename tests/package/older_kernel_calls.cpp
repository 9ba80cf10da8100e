// Runs a command as on an older kernel: every x86-64 system call numbered above the given one,
// which such a kernel does not have, fails with ENOSYS, as the kernel itself answers a call it
// does not know. The filter is inherited by everything the command starts.
//
// usage: older_kernel_calls NEWEST_CALL COMMAND [ARGUMENT...]
//   e.g. older_kernel_calls 435 ...   Linux 5.4, whose newest call is clone3 (435)

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

namespace {

// The classic BPF program: calls of another architecture, and x32 calls (which carry bit 30),
// are refused as well, as a kernel without them would.
bool installFilter(unsigned newestCall) {
  constexpr unsigned kX32Bit = 0x40000000U;
  std::array<sock_filter, 8> program{{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kX32Bit, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, newestCall, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
  }};
  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: older_kernel_calls NEWEST_CALL COMMAND [ARGUMENT...]\n", stderr);
    return 2;
  }
  char* end = nullptr;
  const unsigned long newestCall = std::strtoul(argv[1], &end, 10);
  if (*end != '\0' || newestCall == 0 || newestCall >= 0x40000000UL) {
    std::fprintf(stderr, "older_kernel_calls: %s is no system call number\n", argv[1]);
    return 2;
  }
  if (!installFilter(static_cast<unsigned>(newestCall))) {
    std::fprintf(stderr, "older_kernel_calls: cannot install the filter: %s\n",
                 std::strerror(errno));
    return 1;
  }
  ::execvp(argv[2], argv + 2);
  std::fprintf(stderr, "older_kernel_calls: cannot run %s: %s\n", argv[2], std::strerror(errno));
  return 1;
}
