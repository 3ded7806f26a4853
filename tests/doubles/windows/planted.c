/* A library planted beside a program under a system library's name: loaded,
   it ends the process at once with exit code 97, so whoever started the
   program sees that the planted copy was taken. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) ExitProcess(97);
  return TRUE;
}
