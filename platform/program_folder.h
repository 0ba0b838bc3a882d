#pragma once
// Where the program's own read-only files are, kept apart from the data it
// writes. The executable's folder comes from /proc/self/exe (links resolved),
// never from the working folder, the base folder or the search path.
//
// Two layouts:
//   build tree: build/app/apotrax-pos with the front end in build/app/ui/;
//   installed:  <prefix>/lib/apotrax-pos/apotrax-pos with the front end in
//               <prefix>/share/apotrax-pos/ui/ (found relative to the
//               executable, so an unpacked copy of the package works too).
#include <string>

namespace apotrax::platform {

// The folder of the running executable, ending in "/"; "" when unknown.
std::string ProgramFolder();

// The folder that holds the program's ui/ folder, ending in "/": the
// executable's own folder when it has ui/ beside it (build tree), else the
// share folder of the installed layout. "" when the program folder is unknown.
std::string ProgramShareFolder();
std::string ProgramShareFolder(const std::string& program_folder);

// The front end's folder for an engine serving base_folder, ending in "/":
// base_folder + "ui/" when the base folder carries a front end of its own
// (a self-contained folder where program and data live together), else the
// program's share folder + "ui/".
std::string UiFolder(const std::string& base_folder);

}  // namespace apotrax::platform
