// A program that runs as a parent and helpers of its own executable, as browsers do.
// `forking_program N` forks N helpers, writes their ids on one line to standard output and
// waits. `forking_program --desktop-file PATH N` first marks itself as started from that desktop
// file, as GLib's launcher marks the programs it starts. `forking_program --main-thread-exits`
// ends its main thread and runs on in another one, which writes an empty line once alone.
// `forking_program --exec-when FILE PROGRAM ARGUMENTS...` waits until FILE exists, then executes
// PROGRAM with ARGUMENTS (argv[0] first).
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>

namespace {

// Whether the main thread shows as a zombie: it has ended.
bool mainThreadEnded() {
  char line[512] = {};
  const int stat = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  const ssize_t count = stat < 0 ? -1 : ::read(stat, line, sizeof line - 1);
  ::close(stat);
  const char* close = count > 0 ? std::strrchr(line, ')') : nullptr;
  return close != nullptr && close[1] == ' ' && close[2] == 'Z';
}

void* runOnAlone(void*) {
  // Polled rather than joined: a sanitizer's runtime cannot join the main thread.
  while (!mainThreadEnded()) {
    ::usleep(1000);
  }
  if (::write(STDOUT_FILENO, "\n", 1) != 1) {
    return nullptr;
  }
  for (;;) {
    ::pause();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--main-thread-exits") == 0) {
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, runOnAlone, nullptr) != 0) {
      return 1;
    }
    ::pthread_exit(nullptr);
  }
  if (argc == 4 && std::strcmp(argv[1], "--desktop-file") == 0) {
    ::setenv("GIO_LAUNCHED_DESKTOP_FILE", argv[2], 1);
    ::setenv("GIO_LAUNCHED_DESKTOP_FILE_PID", std::to_string(::getpid()).c_str(), 1);
    // The environment a process shows in /proc is the one it was started with.
    char* arguments[] = {argv[0], argv[3], nullptr};
    ::execv("/proc/self/exe", arguments);
    return 127;
  }
  if (argc >= 4 && std::strcmp(argv[1], "--exec-when") == 0) {
    while (::access(argv[2], F_OK) != 0) {
      ::usleep(20000);
    }
    ::execv(argv[3], argv + 3);
    return 127;
  }
  const int helpers = argc > 1 ? std::atoi(argv[1]) : 0;
  std::string ids;
  for (int index = 0; index < helpers; ++index) {
    const pid_t helper = ::fork();
    if (helper < 0) {
      return 1;
    }
    if (helper == 0) {
      for (;;) {
        ::pause();
      }
    }
    ids += std::to_string(helper) + " ";
  }
  ids += "\n";
  if (::write(STDOUT_FILENO, ids.data(), ids.size()) != static_cast<ssize_t>(ids.size())) {
    return 1;
  }
  // Reaps helpers that end, so that they do not linger as zombies.
  for (;;) {
    if (::wait(nullptr) < 0 && errno == ECHILD) {
      ::pause();
    }
  }
}
