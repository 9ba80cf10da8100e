// Command round trip: sends "current-version" (or, with `ping`, "ping" after one "hello")
// 10,000 times, each once the previous answer has arrived, and reports the median and 99th
// percentile. Run against the agent and against `cat` (the floor: the same lines through a pipe
// and back, with nothing in between).
//
//   round_trip PROGRAM [COUNT] [ping]
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace {

constexpr std::string_view kVersion = R"({"type":"app.message","data":{"type":"current-version"}})"
                                      "\n";
constexpr std::string_view kHello = R"({"type":"app.message","data":{"type":"hello"}})"
                                    "\n";
// "ping" is answered by the agent's main thread, the other queries by its input reader.
constexpr std::string_view kPing = R"({"type":"app.message","data":{"type":"ping"}})"
                                   "\n";

class LineReader {
 public:
  explicit LineReader(int fd) : m_fd(fd) {}
  // The next whole line, without its line feed; empty at end of input.
  bool next(std::string& line) {
    for (;;) {
      const auto end = m_buffer.find('\n', m_start);
      if (end != std::string::npos) {
        line.assign(m_buffer, m_start, end - m_start);
        m_start = end + 1;
        return true;
      }
      m_buffer.erase(0, m_start);
      m_start = 0;
      char chunk[65536];
      const ssize_t count = read(m_fd, chunk, sizeof chunk);
      if (count <= 0) {
        return false;
      }
      m_buffer.append(chunk, static_cast<std::size_t>(count));
    }
  }

 private:
  int m_fd;
  std::string m_buffer;
  std::size_t m_start = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PROGRAM [COUNT]\n", argv[0]);
    return 2;
  }
  const int count = argc > 2 ? std::atoi(argv[2]) : 10000;
  const bool ping = argc > 3 && std::string_view(argv[3]) == "ping";
  const std::string_view command = ping ? kPing : kVersion;
  int toChild[2];
  int fromChild[2];
  if (pipe(toChild) != 0 || pipe(fromChild) != 0) {
    return 1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, toChild[1]);
  posix_spawn_file_actions_addclose(&actions, fromChild[0]);
  pid_t child = -1;
  char* childArgv[] = {argv[1], nullptr};
  if (posix_spawnp(&child, argv[1], &actions, nullptr, childArgv, environ) != 0) {
    std::perror("posix_spawnp");
    return 1;
  }
  close(toChild[0]);
  close(fromChild[1]);

  // The agent answers with a current-version message among its log lines; cat echoes the line.
  const bool isCat = std::string_view(argv[1]).ends_with("cat");
  const std::string_view answer = ping ? R"({"type":"app.message","data":{"type":"pong"}})"
                                       : R"("type":"current-version","payload")";
  const auto isAnswer = [&](std::string_view line) {
    return isCat ? line.find(ping ? "ping" : "current-version") != std::string_view::npos
                 : line.find(answer) != std::string_view::npos;
  };

  LineReader reader(fromChild[0]);
  std::string line;
  if (ping && !isCat &&
      write(toChild[1], kHello.data(), kHello.size()) != static_cast<ssize_t>(kHello.size())) {
    return 1;
  }
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (write(toChild[1], command.data(), command.size()) != static_cast<ssize_t>(command.size())) {
      return 1;
    }
    do {
      if (!reader.next(line)) {
        std::fprintf(stderr, "the program ended early\n");
        return 1;
      }
    } while (!isAnswer(line));
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  kill(child, SIGTERM);
  close(toChild[1]);
  waitpid(child, nullptr, 0);

  std::sort(micros.begin(), micros.end());
  const auto at = [&](double fraction) {
    return micros[static_cast<std::size_t>(fraction * static_cast<double>(micros.size() - 1))];
  };
  std::printf("%-40s median %8.1f us   p99 %8.1f us   max %8.1f us\n", argv[1], at(0.5), at(0.99),
              micros.back());
  return 0;
}
