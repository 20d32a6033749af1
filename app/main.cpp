/*
 * Parses the command line, exits at once for help, version or a usage error, and otherwise runs
 * WinMain with the options.
 */
#include "app/command_line.h"
#include "app/shell.h"
#include "platform/desktop.h"

int main(int argc, char** argv) {
  const int exitCode = parseShowCommandLine(argc, argv, showOptions, stdout, stderr);
  if (exitCode != kRunShow) return exitCode;
  if (showOptions.windowed) platform::setWindowed(true);
  char commandLine[] = "";
  return WinMain(GetModuleHandleA(nullptr), nullptr, commandLine, SW_SHOWNORMAL);
}
