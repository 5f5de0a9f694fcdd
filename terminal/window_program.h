#pragma once

#include <filesystem>
#include <string>

// The window is a program of its own, ombrix-window, which `ombrix` starts in its place: the
// modes without a window then load no widgets, no X and no OpenGL libraries, and a rescue on
// a server or behind an SSH session carries only what it uses.

// Where ombrix-window is: beside an installed program, in its libexec folder; for a program in
// the build tree, where that build made it.
std::string windowProgram();

// Where an installed program finds ombrix-window: in the libexec folder beside program's own.
std::filesystem::path windowProgramBeside(const std::filesystem::path& program);

// Runs the window's program in this process's place with this program's arguments, so that its
// process, signals and exit status are this program's. Returns only when it could not: with
// the status to exit with, the reason said on standard error.
int becomeTheWindow(char* argv[]);
