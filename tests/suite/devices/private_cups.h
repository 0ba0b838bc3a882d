#pragma once
// A private CUPS scheduler (Debian's cupsd) started by the test: its
// configuration, spool and state in a temporary folder, listening only on a
// socket there, and file-backed queues. Each queue's device is a small
// "capture" backend in the scheduler's own program folder that appends every
// job's bytes, exactly as the scheduler hands them over, to a file.
#include <cups/cups.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/temp_folder.h"

extern char** environ;

namespace apotrax::testing {

class TPrivateCups {
 public:
  TPrivateCups() {
    namespace fs = std::filesystem;
    if (!fs::exists("/usr/sbin/cupsd")) {
      problem_ = "/usr/sbin/cupsd is not installed (Debian package cups-daemon)";
      return;
    }
    for (const char* folder : {"spool", "cache", "state", "log", "bin", "bin/backend", "out"})
      fs::create_directories(folder_.File(folder));
    fs::create_directory_symlink("/usr/lib/cups/daemon", folder_.File("bin/daemon"));
    WriteFile(folder_.File("bin/backend/capture"),
              "#!/bin/sh\n"
              "[ $# -eq 0 ] && exit 0\n"
              "out=\"${DEVICE_URI#capture:}\"\n"
              "if [ -n \"$6\" ]; then cat \"$6\" >> \"$out\"; else cat >> \"$out\"; fi\n");
    // A printer that fails every job, as an unplugged one does.
    WriteFile(folder_.File("bin/backend/failing"), "#!/bin/sh\n[ $# -eq 0 ] && exit 0\nexit 1\n");
    // A printer that takes a job and never finishes it.
    WriteFile(folder_.File("bin/backend/stuck"), "#!/bin/sh\n[ $# -eq 0 ] && exit 0\nexec sleep 600\n");
    // A text driver as a roll printer's would be: it sets the text at the pitch
    // it is asked for ("cpi", 10 when not asked) across the printable width of
    // its page (the PPD's, or the page less the "page-left"/"page-right" it is
    // given, in points), counts whole characters, and breaks every longer line
    // there, as a text filter does. Its output goes to the queue's device.
    fs::create_directories(folder_.File("bin/filter"));
    WriteFile(
        folder_.File("bin/filter/textdriver"),
        "#!/bin/sh\n"
        "[ $# -lt 5 ] && exit 0\n"
        "LC_ALL=C awk -v options=\"$5\" -v ppd=\"$PPD\" '\n"
        "BEGIN { cpi = 10; left = -1; right = -1\n"
        "  n = split(options, o, \" \")\n"
        "  for (i = 1; i <= n; i++) { split(o[i], kv, \"=\")\n"
        "    if (kv[1] == \"cpi\") cpi = kv[2] + 0\n"
        "    if (kv[1] == \"page-left\") left = kv[2] + 0\n"
        "    if (kv[1] == \"page-right\") right = kv[2] + 0 }\n"
        "  while ((getline line < ppd) > 0) {\n"
        "    if (line ~ /^\\*ImageableArea/) { sub(/^[^\"]*\"/, \"\", line); split(line, a, \" \"); il = a[1]; ir = "
        "a[3] }\n"
        "    if (line ~ /^\\*PaperDimension/) { sub(/^[^\"]*\"/, \"\", line); split(line, a, \" \"); pw = a[1] } }\n"
        "  if (left < 0) left = il; if (right < 0) right = pw - ir\n"
        "  columns = int((pw - left - right) / 72 * cpi) }\n"
        "{ sub(/\\r$/, \"\")\n"
        "  while (1) { copy = $0; chars = length($0) - gsub(/[\\200-\\277]/, \"\", copy)\n"
        "    if (chars <= columns) break\n"
        "    print substr($0, 1, columns); $0 = substr($0, columns + 1) }\n"
        "  print }' \"${6:-/dev/stdin}\"\n");
    ::chmod(folder_.File("bin/filter/textdriver").c_str(), 0755);
    // 0700: the scheduler runs an owner-only backend as its own user.
    for (const char* backend : {"capture", "failing", "stuck"})
      ::chmod(folder_.File(std::string("bin/backend/") + backend).c_str(), 0700);
    ::chmod(folder_.Path().c_str(), 0755);
    ::chmod(folder_.File("out").c_str(), 0777);
    socket_ = folder_.File("cups.sock");
    WriteFile(folder_.File("cupsd.conf"), "Listen " + socket_ +
                                              "\nLogLevel warn\nWebInterface No\nBrowsing No\n"
                                              "DefaultAuthType None\n"
                                              "<Policy default>\n<Limit All>\nOrder deny,allow\n</Limit>\n</Policy>\n");
    const std::string root = folder_.Path();
    WriteFile(folder_.File("cups-files.conf"),
              "ServerRoot " + root + "\nServerBin " + root + "bin\nRequestRoot " + root + "spool\nTempDir " + root +
                  "spool\nCacheDir " + root + "cache\nStateDir " + root + "state\nErrorLog " + root +
                  "log/error_log\nAccessLog " + root + "log/access_log\nPageLog " + root + "log/page_log\n");
    const std::string conf = folder_.File("cupsd.conf");
    const std::string files = folder_.File("cups-files.conf");
    const char* argv[] = {"/usr/sbin/cupsd", "-f", "-c", conf.c_str(), "-s", files.c_str(), nullptr};
    // The scheduler gets a clear signal mask (the test program blocks SIGTERM in every thread, and
    // a child would inherit that) and no descriptor of the test's output.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    posix_spawn_file_actions_t files_actions;
    posix_spawn_file_actions_init(&files_actions);
    for (const int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&files_actions, fd, "/dev/null", O_RDWR, 0);
    const int spawned = ::posix_spawn(&pid_, argv[0], &files_actions, &attributes, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&files_actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
      pid_ = -1;
      problem_ = "cupsd could not be started";
      return;
    }
    ::setenv("CUPS_SERVER", socket_.c_str(), 1);
    cupsSetServer(socket_.c_str());
    for (int i = 0; i < 250; ++i) {
      if (http_t* http = httpConnect2(socket_.c_str(), 0, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_NEVER, 1, 200, nullptr)) {
        httpClose(http);
        return;
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    problem_ = "cupsd did not start as this user: " + ReadLog();
  }
  ~TPrivateCups() {
    if (pid_ > 0) {
      ::kill(pid_, SIGCONT);
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    ::unsetenv("CUPS_SERVER");
    cupsSetServer(nullptr);
  }
  TPrivateCups(const TPrivateCups&) = delete;
  TPrivateCups& operator=(const TPrivateCups&) = delete;

  // Empty when the scheduler runs; otherwise why it does not.
  const std::string& Problem() const { return problem_; }
  std::string ReadLog() const {
    std::error_code ignored;
    return std::filesystem::exists(folder_.File("log/error_log"), ignored) ? ReadFile(folder_.File("log/error_log"))
                                                                           : "";
  }

  // Adds a raw queue whose jobs land in Output(name) (backend "capture"), or
  // that fails every job ("failing") or never finishes one ("stuck"); true on success.
  bool AddQueue(const std::string& name, const std::string& backend = "capture") {
    ipp_t* request = ippNewRequest(IPP_OP_CUPS_ADD_MODIFY_PRINTER);
    AddTarget(request, name);
    ippAddString(request, IPP_TAG_PRINTER, IPP_TAG_URI, "device-uri", nullptr, (backend + ":" + Output(name)).c_str());
    ippAddInteger(request, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", IPP_PSTATE_IDLE);
    ippAddBoolean(request, IPP_TAG_PRINTER, "printer-is-accepting-jobs", 1);
    // What a queue does when its device fails: stop, so the job waits for the printer.
    ippAddString(request, IPP_TAG_PRINTER, IPP_TAG_NAME, "printer-error-policy", nullptr, "stop-printer");
    return Admin(request);
  }
  // Adds a queue with a text driver ("textdriver" above) for a roll of
  // `page_mm` whose printable width is `printable_mm`, centred; its output
  // lands in Output(name).
  bool AddDriverQueue(const std::string& name, double page_mm, double printable_mm) {
    const double page = page_mm * 72 / 25.4;
    const double margin = (page_mm - printable_mm) / 2 * 72 / 25.4;
    char numbers[160];
    std::snprintf(numbers, sizeof numbers, "\"%.2f 0 %.2f 800\"\n*PaperDimension Roll: \"%.2f 800\"\n", margin,
                  page - margin, page);
    const std::string ppd = folder_.File(name + ".ppd");
    WriteFile(ppd,
              "*PPD-Adobe: \"4.3\"\n*FormatVersion: \"4.3\"\n*FileVersion: \"1.0\"\n*LanguageVersion: English\n"
              "*LanguageEncoding: ISOLatin1\n*PCFileName: \"ROLL.PPD\"\n*Manufacturer: \"Test\"\n"
              "*Product: \"(Roll)\"\n*ModelName: \"Roll text printer\"\n*ShortNickName: \"Roll text printer\"\n"
              "*NickName: \"Roll text printer\"\n*PSVersion: \"(3010.000) 0\"\n*LanguageLevel: \"3\"\n"
              "*ColorDevice: False\n*DefaultColorSpace: Gray\n*FileSystem: False\n*Throughput: \"1\"\n"
              "*LandscapeOrientation: Plus90\n*TTRasterizer: Type42\n*cupsVersion: 2.4\n"
              "*cupsFilter: \"text/plain 0 textdriver\"\n"
              "*OpenUI *PageSize/Media Size: PickOne\n*OrderDependency: 10 AnySetup *PageSize\n"
              "*DefaultPageSize: Roll\n*PageSize Roll/Roll: \"\"\n*CloseUI: *PageSize\n"
              "*OpenUI *PageRegion: PickOne\n*OrderDependency: 10 AnySetup *PageRegion\n"
              "*DefaultPageRegion: Roll\n*PageRegion Roll/Roll: \"\"\n*CloseUI: *PageRegion\n"
              "*DefaultImageableArea: Roll\n*ImageableArea Roll: " +
                  std::string(numbers) + "*DefaultPaperDimension: Roll\n");
    ipp_t* request = ippNewRequest(IPP_OP_CUPS_ADD_MODIFY_PRINTER);
    AddTarget(request, name);
    ippAddString(request, IPP_TAG_PRINTER, IPP_TAG_URI, "device-uri", nullptr, ("capture:" + Output(name)).c_str());
    ippAddInteger(request, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", IPP_PSTATE_IDLE);
    ippAddBoolean(request, IPP_TAG_PRINTER, "printer-is-accepting-jobs", 1);
    ippDelete(cupsDoFileRequest(CUPS_HTTP_DEFAULT, request, "/admin/", ppd.c_str()));
    return cupsLastError() <= IPP_STATUS_OK_EVENTS_COMPLETE;
  }
  bool SetDefault(const std::string& name) { return Admin(Target(IPP_OP_CUPS_SET_DEFAULT, name)); }
  bool Pause(const std::string& name) { return Admin(Target(IPP_OP_PAUSE_PRINTER, name)); }
  bool RejectJobs(const std::string& name) { return Admin(Target(IPP_OP_CUPS_REJECT_JOBS, name)); }
  bool Resume(const std::string& name) { return Admin(Target(IPP_OP_RESUME_PRINTER, name)); }
  // The jobs of the queue that are not finished (pending, held, processing or stopped).
  int ActiveJobs(const std::string& name) const {
    cups_job_t* jobs = nullptr;
    const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, name.c_str(), 0, CUPS_WHICHJOBS_ACTIVE);
    cupsFreeJobs(count, jobs);
    return count;
  }
  // SIGSTOP and SIGCONT: a scheduler that accepts connections and never answers.
  void Freeze() { ::kill(pid_, SIGSTOP); }
  void Thaw() { ::kill(pid_, SIGCONT); }
  // Ends the scheduler for good (its socket stays behind, as after a crash).
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  std::string Output(const std::string& name) const { return folder_.File("out/" + name + ".out"); }
  // What reached the queue's device so far ("" before the first job).
  std::string Printed(const std::string& name) const {
    std::error_code ignored;
    return std::filesystem::exists(Output(name), ignored) ? ReadFile(Output(name)) : "";
  }
  // Waits until the queue's device has received `bytes` bytes in all.
  std::string WaitForPrinted(const std::string& name, std::size_t bytes) const {
    for (int i = 0; i < 250 && Printed(name).size() < bytes; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    return Printed(name);
  }

 private:
  static void AddTarget(ipp_t* request, const std::string& name) {
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/printers/%s",
                     name.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  }
  static ipp_t* Target(ipp_op_t operation, const std::string& name) {
    ipp_t* request = ippNewRequest(operation);
    AddTarget(request, name);
    return request;
  }
  static bool Admin(ipp_t* request) {
    ippDelete(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/admin/"));
    return cupsLastError() <= IPP_STATUS_OK_EVENTS_COMPLETE;
  }

  TTempFolder folder_;
  std::string socket_;
  std::string problem_;
  pid_t pid_ = -1;
};

}  // namespace apotrax::testing
