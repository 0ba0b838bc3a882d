/* Stand-in for the program that opens a URL in the default browser. It
 * appends its one argument to opened-urls.txt beside itself and writes the
 * signal mask lines of its own status (SigBlk, SigIgn) to opener-signals.txt,
 * so a test can see what the engine handed on. A compiled program, because a
 * shell clears the blocked mask as it starts. */
#include <limits.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  char folder[PATH_MAX];
  char path[PATH_MAX + 64];
  char line[256];
  if (argc != 2) return 2;
  snprintf(folder, sizeof folder, "%s", argv[0]);
  char* slash = strrchr(folder, '/');
  if (!slash) return 2;
  slash[1] = '\0';

  snprintf(path, sizeof path, "%sopener-signals.txt", folder);
  FILE* status = fopen("/proc/self/status", "r");
  FILE* signals = fopen(path, "w");
  if (!status || !signals) return 1;
  while (fgets(line, sizeof line, status)) {
    if (strncmp(line, "SigBlk:", 7) == 0 || strncmp(line, "SigIgn:", 7) == 0) fputs(line, signals);
  }
  fclose(status);
  fclose(signals);

  snprintf(path, sizeof path, "%sopened-urls.txt", folder);
  FILE* urls = fopen(path, "a");
  if (!urls) return 1;
  fprintf(urls, "%s\n", argv[1]);
  fclose(urls);
  return 0;
}
