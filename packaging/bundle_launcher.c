/* The self-contained bundle's bin/proctor-agent.
 *
 * The bundled libraries need the C library they were built with (BUNDLED_GLIBC, "2.36"), and
 * the bundle carries that C library too, in lib/glibc, with its dynamic loader as
 * bin/proctor-agent.loader. This launcher starts on any glibc from 2.17 on and compares the
 * system's glibc with those versions:
 * - at or above BUNDLED_GLIBC, it executes the agent beside it, bin/proctor-agent.real, in its
 *   place (same arguments, environment, descriptors and process), on the system's C library;
 * - at or above BUNDLE_GLIBC_FLOOR, the oldest the bundle is tried on, it executes the bundled
 *   loader in its place, which runs the agent on the bundled C library: the system's own is
 *   older than the bundled libraries need. The loader is told the library directory on its
 *   command line, not in LD_LIBRARY_PATH, so that no program the agent starts inherits it;
 * - below the floor, or where the loader could not take the bundle's path, it writes one
 *   "log.message" line at level "error" to standard output and exits with status 1, so that
 *   the exam client has something to show.
 *
 * The bundled loader sits in bin/ so that the agent, whose /proc/self/exe then names the
 * loader, still finds its modules, qt.conf and the bundle's files from its executable's
 * directory.
 *
 * tools/make_bundle.py builds it with both versions and the first systems that meet the floor
 * (BUNDLE_GLIBC_SYSTEMS) and checks that it references no glibc symbol version newer than
 * 2.17. The C runtime's start file of glibc 2.34 and later references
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
#if !defined(BUNDLE_GLIBC_FLOOR) || !defined(BUNDLE_GLIBC_SYSTEMS) || !defined(BUNDLED_GLIBC)
#error "tools/make_bundle.py defines BUNDLE_GLIBC_FLOOR, BUNDLE_GLIBC_SYSTEMS and BUNDLED_GLIBC"
#endif

__asm__(".symver __libc_start_main, __libc_start_main@GLIBC_2.2.5");
/* The compiler turns copying loops into memcpy, whose default version is 2.14's. */
__asm__(".symver memcpy, memcpy@GLIBC_2.2.5");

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
static const char kLoaderSuffix[] = ".loader";
/* From the launcher's directory, bin/. */
static const char kGlibcDirectory[] = "/../lib/glibc";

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

/* This executable's path, from /proc/self/exe or else from how it was started; -1 where
 * neither names it or it does not fit `size`. */
static int own_path(const char* argv0, char* path, size_t size) {
  const ssize_t length = readlink("/proc/self/exe", path, size);
  if (length > 0 && (size_t)length < size) {
    path[length] = '\0';
    return 0;
  }
  /* No /proc: the path this launcher was started by names it as well. */
  if (argv0 != NULL && strchr(argv0, '/') != NULL &&
      snprintf(path, size, "%s", argv0) < (int)size) {
    return 0;
  }
  return -1;
}

/* Runs the agent on the bundled C library through the bundled loader; returns only where the
 * loader cannot be executed. */
static void exec_bundled_loader(const char* own, const char* agent, int argc, char** argv) {
  char loader[PATH_MAX + sizeof kLoaderSuffix];
  char libraries[PATH_MAX + sizeof kGlibcDirectory];
  const char* slash = strrchr(own, '/');
  const int directory_length = (int)(slash - own);
  snprintf(loader, sizeof loader, "%s%s", own, kLoaderSuffix);
  snprintf(libraries, sizeof libraries, "%.*s%s", directory_length, own, kGlibcDirectory);
  /* The loader's options, the agent, then the agent's own arguments after argv[0]. */
  char** arguments = calloc((size_t)argc + 7, sizeof *arguments);
  if (arguments == NULL) {
    return;
  }
  int count = 0;
  arguments[count++] = loader;
  arguments[count++] = "--library-path";
  arguments[count++] = libraries;
  arguments[count++] = "--argv0";
  arguments[count++] = argv[0] != NULL ? argv[0] : (char*)own;
  arguments[count++] = (char*)agent;
  for (int index = 1; index < argc; ++index) {
    arguments[count++] = argv[index];
  }
  arguments[count] = NULL;
  execv(loader, arguments);
  free(arguments);
}

int main(int argc, char** argv) {
  const char* system_version = getenv("PROCTOR_LAUNCHER_TEST_GLIBC_VERSION");
  if (system_version == NULL) {
    system_version = gnu_get_libc_version();
  }
  const long system = version_number(system_version);
  /* A version this cannot read is left for the dynamic loader to judge. */
  char message[3 * PATH_MAX + 256];
  if (system >= 0 && system < version_number(BUNDLE_GLIBC_FLOOR)) {
    snprintf(message, sizeof message,
             "This system's C library is %s; the agent needs " BUNDLE_GLIBC_FLOOR
             " or newer (" BUNDLE_GLIBC_SYSTEMS " or later)",
             system_version);
    log_error(message);
    return 1;
  }

  char own[PATH_MAX];
  if (own_path(argv[0], own, sizeof own) != 0) {
    log_error("Cannot start the agent: the launcher cannot find its own path");
    return 1;
  }
  char agent[PATH_MAX + sizeof kAgentSuffix];
  snprintf(agent, sizeof agent, "%s%s", own, kAgentSuffix);
  if (system >= 0 && system < version_number(BUNDLED_GLIBC)) {
    /* The loader reads its library path as a list separated by these. */
    if (strpbrk(own, ":;") != NULL) {
      snprintf(message, sizeof message,
               "Cannot start the agent on this system's C library %s from %s: on a C library "
               "older than " BUNDLED_GLIBC " the bundle's path must not hold ':' or ';'",
               system_version, own);
      log_error(message);
      return 1;
    }
    exec_bundled_loader(own, agent, argc, argv);
    snprintf(message, sizeof message, "Cannot start %s%s: %s", own, kLoaderSuffix, strerror(errno));
    log_error(message);
    return 1;
  }
  execv(agent, argv);
  snprintf(message, sizeof message, "Cannot start %s: %s", agent, strerror(errno));
  log_error(message);
  return 1;
}
