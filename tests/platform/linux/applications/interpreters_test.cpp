/*
 * Checks how an interpreter is recognised from its executable name, and how the script it runs is
 * found in its arguments. Each table row goes through both steps: findInterpreter picks the
 * interpreter, then scriptName reads the split command line by that interpreter's own option
 * rules. The second test covers the name matching alone, with near misses, and which interpreters
 * count as wrappers.
 */
#include "platform/linux/applications/interpreters.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace proctor {
namespace {

// The views point into the caller's text, which must outlive them. An empty line gives no
// arguments, and a trailing separator adds no empty one.
std::vector<std::string_view> split(std::string_view commandLine) {
  std::vector<std::string_view> arguments;
  while (!commandLine.empty()) {
    // The last argument has no separator after it, so find returns npos and the size takes its
    // place.
    const auto end = std::min(commandLine.find('|'), commandLine.size());
    arguments.push_back(commandLine.substr(0, end));
    // Capped because the last argument has no separator to skip: for "java" end is 4, and removing
    // 5 characters would be undefined.
    commandLine.remove_prefix(std::min(end + 1, commandLine.size()));
  }
  return arguments;
}

// In "python3|-u|-W|ignore|/opt/chess/chess.py", -W takes the next argument, so ignore is skipped
// and the path is cut to chess.py. In "-Wignore" the value is attached and nothing more is
// skipped. Grouped letters count too: -Bm takes chess as the module, while -Bc means inline code
// and so no script.
TEST(InterpretersTest, ScriptNameIsTheFirstArgumentThatIsNoOptionNorAnOptionsValue) {
  const struct {
    // The lookup uses this name, not the first argument, which may differ: the dash rows have "sh"
    // there.
    std::string_view executable;
    std::string_view commandLine;  // arguments separated by "|"
    std::optional<std::string> script;
  } kCases[] = {
      {"python3.11", "/usr/bin/python3|./Chess Trainer", "Chess Trainer"},
      {"python3.11", "python3|-u|-W|ignore|/opt/chess/chess.py|--level|3", "chess.py"},
      {"python3", "python3|-Wignore|-X|dev|chess.py", "chess.py"},
      {"python3", "python3|-m|chess.engine|-v", "chess.engine"},
      {"python3", "python3|-Bm|chess", "chess"},
      {"python3", "python3|-c|import chess", std::nullopt},
      {"python3", "python3|-Bc|import chess", std::nullopt},
      {"python3", "python3", std::nullopt},
      {"python3", "python3|-", std::nullopt},
      {"pypy3", "pypy3|chess.py", "chess.py"},
      {"perl5.36.0", "perl|-w|-I|/opt/lib|chess.pl", "chess.pl"},
      {"perl", "perl|-e|print 1", std::nullopt},
      {"ruby3.1", "ruby|-r|json|chess.rb", "chess.rb"},
      {"node", "node|--require|ts-node/register|/opt/chess/main.js", "main.js"},
      {"node", "node|--inspect=9229|main.js", "main.js"},
      {"nodejs", "nodejs|-e|1", std::nullopt},
      {"java", "java|-cp|/opt/chess/lib|-Xmx1g|-Dx=y|org.chess.Main", "org.chess.Main"},
      {"java", "java|-jar|/opt/chess/Chess Trainer.jar|--full", "Chess Trainer.jar"},
      {"java", "java|-p|/opt/mods|-m|chess/org.chess.Main", "org.chess.Main"},
      {"php8.2", "php|-d|memory_limit=1G|-f|/srv/chess.php", "chess.php"},
      {"php8.2", "php|-r|echo 1;", std::nullopt},
      {"bash", "bash|chess.sh", "chess.sh"},
      {"bash", "-bash", std::nullopt},
      {"bash", "bash|--rcfile|/tmp/rc|-i", std::nullopt},
      {"bash", "bash|-o|posix|--|./chess.sh", "chess.sh"},
      {"dash", "sh|-e|/usr/bin/chess-wrapper", "chess-wrapper"},
      {"dash", "sh|-c|exec chess", std::nullopt},
      {"bash", "bash|-xc|chess", std::nullopt},
      {"zsh", "zsh|-l", std::nullopt},
      {"env", "env|CHESS=1|chess", std::nullopt},
      {"wine64-preloader", "C:\\Program Files\\Chess\\Chess.EXE", "Chess.EXE"},
      {"wine", "wine|--debug|chess.exe|/x", "chess.exe"},
      {"wine", "wine|notepad", std::nullopt},
  };
  for (const auto& testCase : kCases) {
    SCOPED_TRACE(std::string(testCase.executable) + " " + std::string(testCase.commandLine));
    const Interpreter* interpreter = findInterpreter(testCase.executable);
    // Fatal, because the pointer is dereferenced next.
    ASSERT_NE(interpreter, nullptr);
    EXPECT_EQ(scriptName(*interpreter, split(testCase.commandLine)), testCase.script);
  }
}

TEST(InterpretersTest, OnlyInterpretersAreRecognisedVersionSuffixesIncluded) {
  for (const std::string_view name : {"python", "python3", "python3.11", "bash", "sh", "wine64",
                                      "lua5.4", "tclsh8.6", "java", "env"}) {
    EXPECT_NE(findInterpreter(name), nullptr) << name;
  }
  // These start like an interpreter but go on with letters, are a version without a name, are
  // empty, or differ in case.
  for (const std::string_view name :
       {"chess", "pythonista", "3.11", "", "bashful", "firefox-esr", "python-chess", "Python3"}) {
    EXPECT_EQ(findInterpreter(name), nullptr) << name;
  }
  EXPECT_TRUE(isWrapper(*findInterpreter("dash")));
  EXPECT_TRUE(isWrapper(*findInterpreter("env")));
  EXPECT_FALSE(isWrapper(*findInterpreter("python3")));
}

}  // namespace
}  // namespace proctor
