#include "platform/linux/applications/interpreters.h"

#include <algorithm>
#include <array>

#include "base/text.h"

namespace proctor {

struct Interpreter {
  // The executable's file name without version suffix.
  std::string_view name = {};
  // Options that take the next argument (or the rest of their token) as their value; each
  // entry is one whole token, space-separated.
  std::string_view valueOptions = {};
  // Options whose value is code to run: the interpreter then runs no script file.
  std::string_view codeOptions = {};
  // Options whose value names what runs (a module, a jar, a script file).
  std::string_view runOptions = {};
  // Single-letter options may be combined ("-Bc") and carry their value in the same token
  // ("-Wignore"), as getopt reads them.
  bool combinedOptions = true;
  // What runs is the first argument ending in ".exe", the program's own name included.
  bool windowsProgram = false;
  bool wrapper = false;
  // Names no script at all (`env` runs a program, which replaces it).
  bool namesNoScript = false;
};

namespace {

// Programs that read their options alike under several names.
constexpr Interpreter kShell = {.valueOptions = "-o +o -O +O --rcfile --init-file",
                                .codeOptions = "-c",
                                .wrapper = true};
constexpr Interpreter kGjs = {.valueOptions = "-I --include-path",
                              .codeOptions = "-c --command",
                              .runOptions = "-m --module"};
constexpr Interpreter kNode = {.valueOptions =
                                   "-r --require --import --loader --experimental-loader -C "
                                   "--conditions --env-file --title --inspect-port",
                               .codeOptions = "-e --eval -p --print",
                               .combinedOptions = false};
constexpr Interpreter kPython = {.valueOptions = "-W -X --check-hash-based-pycs",
                                 .codeOptions = "-c",
                                 .runOptions = "-m"};
constexpr Interpreter kWine = {.windowsProgram = true};
// The dynamic loader run as a program: what it runs is its first argument that is no option.
constexpr Interpreter kLoader = {.name = "ld.so",
                                 .valueOptions =
                                     "--library-path --preload --argv0 --audit "
                                     "--glibc-hwcaps-prefix --glibc-hwcaps-mask",
                                 .combinedOptions = false};

constexpr Interpreter named(std::string_view name, Interpreter family) {
  family.name = name;
  return family;
}

// Sorted by name.
constexpr std::array kInterpreters = {
    named("ash", kShell),
    named("bash", kShell),
    named("dash", kShell),
    Interpreter{.name = "env", .wrapper = true, .namesNoScript = true},
    Interpreter{.name = "fish",
                .valueOptions = "-C --init-command -d --debug",
                .codeOptions = "-c --command",
                .wrapper = true},
    named("gjs", kGjs),
    named("gjs-console", kGjs),
    Interpreter{.name = "java",
                .valueOptions =
                    "-cp -classpath --class-path -p --module-path --upgrade-module-path "
                    "--add-modules --add-reads --add-exports --add-opens "
                    "--limit-modules --patch-module --enable-native-access",
                .runOptions = "-jar -m --module",
                .combinedOptions = false},
    named("ksh", kShell),
    Interpreter{.name = "lua", .valueOptions = "-e -l"},
    Interpreter{.name = "luajit", .valueOptions = "-e -l -j -O -b"},
    named("mksh", kShell),
    Interpreter{.name = "mono", .valueOptions = "--config --runtime", .combinedOptions = false},
    named("node", kNode),
    named("nodejs", kNode),
    Interpreter{.name = "perl", .valueOptions = "-I", .codeOptions = "-e -E"},
    Interpreter{.name = "php",
                .valueOptions = "-c -d -z",
                .codeOptions = "-r -B -R -F -E",
                .runOptions = "-f"},
    named("pypy", kPython),
    named("python", kPython),
    Interpreter{.name = "ruby", .valueOptions = "-I -r -C -E --encoding", .codeOptions = "-e"},
    named("sh", kShell),
    Interpreter{.name = "tclsh", .valueOptions = "-encoding", .combinedOptions = false},
    named("wine", kWine),
    named("wine-preloader", kWine),
    named("wine64-preloader", kWine),
    Interpreter{.name = "wish",
                .valueOptions = "-encoding -display -geometry -name -visual -use",
                .combinedOptions = false},
    named("zsh", kShell),
};
static_assert(std::is_sorted(kInterpreters.begin(),
                             kInterpreters.end(),
                             [](const Interpreter& left, const Interpreter& right) {
                               return left.name < right.name;
                             }));

bool listed(std::string_view options, std::string_view option) {
  while (!options.empty()) {
    if (takeField(options, ' ') == option) {
      return true;
    }
  }
  return false;
}

const Interpreter* interpreterNamed(std::string_view name) {
  const auto found = std::lower_bound(
      kInterpreters.begin(), kInterpreters.end(), name,
      [](const Interpreter& interpreter, std::string_view key) { return interpreter.name < key; });
  return found != kInterpreters.end() && found->name == name ? &*found : nullptr;
}

// The last path component, "/" and (for Windows paths) "\" both separating.
std::string fileNameOf(std::string_view path, bool windowsPath) {
  const auto slash = path.find_last_of(windowsPath ? "/\\" : "/");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool endsWithExe(std::string_view argument) {
  constexpr std::string_view kSuffix = ".exe";
  if (argument.size() <= kSuffix.size()) {
    return false;
  }
  return equalsIgnoringAsciiCase(argument.substr(argument.size() - kSuffix.size()), kSuffix);
}

struct Reading {
  enum What { next, skipValue, code, runs };
  What what = next;
  // The value held in the option's own token, for `runs`.
  std::string_view attached = {};
};

// One option token of an interpreter whose options are whole words (java, node).
Reading readWhole(const Interpreter& interpreter, std::string_view token) {
  const auto equals = token.find('=');
  const std::string_view option = token.substr(0, equals);
  const bool hasValue = equals != std::string_view::npos;
  if (listed(interpreter.codeOptions, option)) {
    return Reading{Reading::code, {}};
  }
  if (listed(interpreter.runOptions, option)) {
    return hasValue ? Reading{Reading::runs, token.substr(equals + 1)} : Reading{Reading::runs, {}};
  }
  if (!hasValue && listed(interpreter.valueOptions, option)) {
    return Reading{Reading::skipValue, {}};
  }
  return {};
}

// One option token of an interpreter whose single-letter options combine, getopt style; its
// long options are whole words.
Reading readCombined(const Interpreter& interpreter, std::string_view token) {
  if (token.starts_with("--")) {
    return readWhole(interpreter, token);
  }
  const char sign = token.front();
  for (std::size_t index = 1; index < token.size(); ++index) {
    const std::string option{sign, token[index]};
    const std::string_view rest = token.substr(index + 1);
    if (listed(interpreter.codeOptions, option)) {
      return Reading{Reading::code, {}};
    }
    if (listed(interpreter.runOptions, option)) {
      return rest.empty() ? Reading{Reading::runs, {}} : Reading{Reading::runs, rest};
    }
    if (listed(interpreter.valueOptions, option)) {
      return rest.empty() ? Reading{Reading::skipValue, {}} : Reading{};
    }
  }
  return {};
}

}  // namespace

const Interpreter* findInterpreter(std::string_view executableName) {
  // ld.so, ld-linux.so.2, ld-linux-x86-64.so.2, ld-linux-aarch64.so.1, ld-musl-x86_64.so.1
  if (executableName == "ld.so" ||
      (executableName.starts_with("ld-") && executableName.find(".so") != std::string_view::npos)) {
    return &kLoader;
  }
  if (const Interpreter* exact = interpreterNamed(executableName)) {
    return exact;
  }
  const auto end = executableName.find_last_not_of("0123456789.");
  if (end == std::string_view::npos || end + 1 == executableName.size()) {
    return nullptr;
  }
  return interpreterNamed(executableName.substr(0, end + 1));
}

bool isWrapper(const Interpreter& interpreter) {
  return interpreter.wrapper;
}

std::optional<std::string> scriptName(const Interpreter& interpreter,
                                      const std::vector<std::string_view>& arguments) {
  const auto argument = scriptArgument(interpreter, arguments);
  if (!argument || *argument == "-") {
    return std::nullopt;
  }
  return fileNameOf(*argument, interpreter.windowsProgram);
}

bool runsWindowsPrograms(const Interpreter& interpreter) {
  return interpreter.windowsProgram;
}

bool runsPrograms(const Interpreter& interpreter) {
  return &interpreter == &kLoader;
}

std::optional<std::string_view> scriptArgument(const Interpreter& interpreter,
                                               const std::vector<std::string_view>& arguments) {
  if (interpreter.namesNoScript) {
    return std::nullopt;
  }
  if (interpreter.windowsProgram) {
    const auto program = std::find_if(arguments.begin(), arguments.end(), endsWithExe);
    if (program == arguments.end()) {
      return std::nullopt;
    }
    return *program;
  }
  for (std::size_t index = 1; index < arguments.size(); ++index) {
    const std::string_view argument = arguments[index];
    if (argument == "--") {
      return index + 1 < arguments.size() ? std::optional(arguments[index + 1]) : std::nullopt;
    }
    if (argument.size() < 2 || (argument.front() != '-' && argument.front() != '+')) {
      // "-" alone is standard input.
      if (argument.empty()) {
        return std::nullopt;
      }
      return argument;
    }
    const Reading reading = interpreter.combinedOptions ? readCombined(interpreter, argument)
                                                        : readWhole(interpreter, argument);
    switch (reading.what) {
      case Reading::next:
        break;
      case Reading::skipValue:
        ++index;
        break;
      case Reading::code:
        return std::nullopt;
      case Reading::runs:
        if (!reading.attached.empty()) {
          return reading.attached;
        }
        return index + 1 < arguments.size() ? std::optional(arguments[index + 1]) : std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace proctor
