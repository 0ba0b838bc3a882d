/* Stand-in for the webview host library. It records the arguments of each
 * call in <appFolder>webview-call.txt (one per line: title, url, width,
 * height, app folder, icon path; "(null)" for a null pointer), then answers
 * FAKE_ANSWER, or with FAKE_STAYS_OPEN never returns, like a window the user
 * keeps open. FAKE_ENTRY renames the export. */
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#ifndef FAKE_ENTRY
#define FAKE_ENTRY zarvik_run_webview2
#endif

static const char* Text(const char* text) { return text ? text : "(null)"; }

__attribute__((visibility("default"))) int32_t FAKE_ENTRY(const char* title, const char* url, int32_t width,
                                                          int32_t height, const char* app_folder,
                                                          const char* icon_path) {
  char path[4096];
  char temporary[4200];
  snprintf(path, sizeof path, "%swebview-call.txt", app_folder ? app_folder : "/nonexistent/");
  snprintf(temporary, sizeof temporary, "%s.part", path);
  FILE* file = fopen(temporary, "w");
  if (file) {
    fprintf(file, "%s\n%s\n%d\n%d\n%s\n%s\n", Text(title), Text(url), (int)width, (int)height, Text(app_folder),
            Text(icon_path));
    fclose(file);
    /* Appears whole: the test reads it as soon as it exists. */
    rename(temporary, path);
  }
#ifdef FAKE_STAYS_OPEN
  for (;;) sleep(1);
#endif
  return FAKE_ANSWER;
}
