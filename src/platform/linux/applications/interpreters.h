// Programs that run a script or another program: the one table that says which they are and how
// their command lines name what they run.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace proctor {

struct Interpreter;

// The interpreter whose executable has this file name, version suffixes allowed ("python3.11",
// "perl5.36.0", "wine64"), the dynamic loader ("ld-linux-x86-64.so.2") among them; null for
// any other program.
const Interpreter* findInterpreter(std::string_view executableName);

// The file name of what `interpreter` runs, given the command line (`arguments[0]` being the
// interpreter itself); nothing when it runs no script of its own (interactive, `-c`, `-e`).
std::optional<std::string> scriptName(const Interpreter& interpreter,
                                      const std::vector<std::string_view>& arguments);

// The argument that names what `interpreter` runs, as given: a path relative to the process's
// working directory, "-" for standard input, or (`runsWindowsPrograms`) a Windows path.
std::optional<std::string_view> scriptArgument(const Interpreter& interpreter,
                                               const std::vector<std::string_view>& arguments);
bool runsWindowsPrograms(const Interpreter& interpreter);
// The dynamic loader: what it runs is a program, not a script.
bool runsPrograms(const Interpreter& interpreter);

// Shells and `env`: a desktop entry that starts one running no script of its own names the
// program the wrapper starts instead.
bool isWrapper(const Interpreter& interpreter);

}  // namespace proctor
