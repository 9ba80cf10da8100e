/* The self-contained bundle's bin/proctor-agent.
 *
 * The bundled libraries need a newer glibc than many systems have; there the dynamic loader
 * refuses the agent with dozens of lines on standard error and the exam client reads nothing.
 * This launcher starts on any glibc from 2.17 on, compares the system's glibc with the floor
 * the bundle was built for and, where the system is older, writes one "log.message" line at
 * level "error" to standard output and exits with status 1. Otherwise it executes the agent
 * beside it, bin/proctor-agent.real, in its place: same arguments, environment, descriptors
 * and process.
 *
 * tools/make_bundle.py builds it with the floor (BUNDLE_GLIBC_FLOOR, "2.36") and the first
 * systems that meet it (BUNDLE_GLIBC_SYSTEMS) and checks that it references no glibc symbol
 * version newer than 2.17. The C runtime's start file of glibc 2.34 and later references
 * __libc_start_main@GLIBC_2.34, so the launcher brings its own entry point, which calls
 * __libc_start_main at the version every x86-64 glibc has.
 *
 * PROCTOR_LAUNCHER_TEST_GLIBC_VERSION, read here only, stands for the system's version in the
 * bundle's tests. */

#define _GNU_SOURCE
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <gnu/libc-version.h>

#if !defined(__x86_64__)
#error "the launcher's entry point is written for x86-64"
#endif
#if !defined(BUNDLE_GLIBC_FLOOR) || !defined(BUNDLE_GLIBC_SYSTEMS)
#error "tools/make_bundle.py defines BUNDLE_GLIBC_FLOOR and BUNDLE_GLIBC_SYSTEMS"
#endif

__asm__(".symver __libc_start_main, __libc_start_main@GLIBC_2.2.5");

/* As glibc's own x86-64 start file: argc on the stack, argv above it, the dynamic loader's
 * finaliser in rdx. No init or fini functions: the launcher has no constructors. */
__asm__(
    ".text\n"
    ".globl _start\n"
    ".type _start, @function\n"
    "_start:\n"
    "  xorl %ebp, %ebp\n"
    "  movq %rdx, %r9\n"
    "  popq %rsi\n"
    "  movq %rsp, %rdx\n"
    "  andq $-16, %rsp\n"
    "  pushq %rax\n"
    "  pushq %rsp\n"
    "  xorl %r8d, %r8d\n"
    "  xorl %ecx, %ecx\n"
    "  leaq main(%rip), %rdi\n"
    "  call *__libc_start_main@GOTPCREL(%rip)\n"
    "  hlt\n"
    ".size _start, .-_start\n");

static const char kAgentSuffix[] = ".real";

/* "major.minor[...]" as one comparable number; -1 where the text is no such version. */
static long version_number(const char* text) {
  char* end = NULL;
  const long major = strtol(text, &end, 10);
  if (end == text || *end != '.') {
    return -1;
  }
  const char* minor_text = end + 1;
  const long minor = strtol(minor_text, &end, 10);
  if (end == minor_text || major < 0 || minor < 0 || minor >= 1000) {
    return -1;
  }
  return major * 1000 + minor;
}

static void write_json_text(const char* text) {
  for (const unsigned char* c = (const unsigned char*)text; *c != '\0'; ++c) {
    if (*c == '"' || *c == '\\') {
      printf("\\%c", *c);
    } else if (*c < 0x20) {
      printf("\\u%04x", *c);
    } else {
      putchar(*c);
    }
  }
}

/* One line as the agent logs: {"type":"log.message","data":{"message":...,"level":"error"}}. */
static void log_error(const char* message) {
  fputs("{\"type\":\"log.message\",\"data\":{\"message\":\"", stdout);
  write_json_text(message);
  fputs("\",\"level\":\"error\"}}\n", stdout);
  fflush(stdout);
}

/* The agent's path: this executable's, with kAgentSuffix. */
static int agent_path(const char* argv0, char* path, size_t size) {
  const ssize_t length = readlink("/proc/self/exe", path, size - sizeof kAgentSuffix);
  if (length > 0 && (size_t)length < size - sizeof kAgentSuffix) {
    path[length] = '\0';
  } else if (argv0 != NULL && strchr(argv0, '/') != NULL &&
             strlen(argv0) < size - sizeof kAgentSuffix) {
    /* No /proc: the path this launcher was started by names it as well. */
    strcpy(path, argv0);
  } else {
    return -1;
  }
  strcat(path, kAgentSuffix);
  return 0;
}

int main(int argc, char** argv) {
  (void)argc;
  const char* system_version = getenv("PROCTOR_LAUNCHER_TEST_GLIBC_VERSION");
  if (system_version == NULL) {
    system_version = gnu_get_libc_version();
  }
  const long system = version_number(system_version);
  /* A version this cannot read is left for the dynamic loader to judge. */
  char message[PATH_MAX + 256];
  if (system >= 0 && system < version_number(BUNDLE_GLIBC_FLOOR)) {
    snprintf(message, sizeof message,
             "This system's C library is %s; the agent needs " BUNDLE_GLIBC_FLOOR
             " or newer (" BUNDLE_GLIBC_SYSTEMS " or later)",
             system_version);
    log_error(message);
    return 1;
  }

  char path[PATH_MAX];
  if (agent_path(argv[0], path, sizeof path) != 0) {
    log_error("Cannot start the agent: the launcher cannot find its own path");
    return 1;
  }
  execv(path, argv);
  snprintf(message, sizeof message, "Cannot start %s: %s", path, strerror(errno));
  log_error(message);
  return 1;
}
