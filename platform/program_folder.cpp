#include "platform/program_folder.h"

#include <filesystem>
#include <system_error>

namespace apotrax::platform {
namespace {

namespace fs = std::filesystem;

bool IsFolder(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

std::string WithSlash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace

std::string ProgramFolder() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.is_absolute()) return "";
  return WithSlash(exe.parent_path().string());
}

std::string ProgramShareFolder(const std::string& program_folder) {
  if (program_folder.empty()) return "";
  if (IsFolder(program_folder + "ui")) return program_folder;
  // <prefix>/lib/apotrax-pos/ -> <prefix>/share/apotrax-pos/
  const fs::path installed = (fs::path(program_folder) / ".." / ".." / "share" / "apotrax-pos").lexically_normal();
  return WithSlash(installed.string());
}

std::string ProgramShareFolder() {
  return ProgramShareFolder(ProgramFolder());
}

std::string UiFolder(const std::string& base_folder) {
  if (!base_folder.empty() && IsFolder(base_folder + "ui")) return base_folder + "ui/";
  const std::string share = ProgramShareFolder();
  // Without a known program folder the base folder's (missing) ui/ is named,
  // so assets answer "not found" instead of being read from elsewhere.
  return share.empty() ? base_folder + "ui/" : share + "ui/";
}

}  // namespace apotrax::platform
