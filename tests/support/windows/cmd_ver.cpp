// A stand-in for cmd.exe in the wine prefix of the Windows tests: wine's own
// interpreter prints its banner in a form no Windows prints ("Microsoft
// Windows 10.0.18362", without the brackets), so console detection would
// never see a version there. This one prints what Windows 10 22H2 prints
// when started without a command, or the banner CMD_VER_BANNER gives, and
// ends as the interpreter does when its standard input ends.
#include <windows.h>

#include <string>

int main() {
  std::string banner = "Microsoft Windows [Version 10.0.19045.2364]";
  char given[512];
  const DWORD n = ::GetEnvironmentVariableA("CMD_VER_BANNER", given, sizeof given);
  if (n > 0 && n < sizeof given) banner.assign(given, n);
  const std::string text =
      "\r\n" + banner + "\r\n(c) Microsoft Corporation. All rights reserved.\r\n\r\n";
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()),
              &written, nullptr);
  return 0;
}
