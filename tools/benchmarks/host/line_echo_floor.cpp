// The floor of the host channel: writes each input line back with one write call, parsing
// nothing. No design that flushes every line can beat it.
#include <unistd.h>

#include <cerrno>
#include <string>

int main() {
  std::string pending;
  char buffer[1024];
  for (;;) {
    const ssize_t count = read(STDIN_FILENO, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      return 0;
    }
    pending.append(buffer, static_cast<std::size_t>(count));
    std::size_t start = 0;
    std::size_t end;
    while ((end = pending.find('\n', start)) != std::string::npos) {
      if (write(STDOUT_FILENO, pending.data() + start, end - start + 1) < 0) {
        return 1;
      }
      start = end + 1;
    }
    pending.erase(0, start);
  }
}
