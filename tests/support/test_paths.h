// Where the tests find the programs and files of this build. The paths are
// compiled into one generated file of the build folder only, so every other
// test object comes out the same in any checkout and a compiler cache shares
// it between clones in different folders. Included into every test source by
// the build (-include), so the names below read like the constants they are.
#pragma once

namespace apotrax::testing::paths {

const char* Executable();           // the engine built with the tests
const char* NextEngine();           // its twin reporting a newer version
const char* SourceDir();            // the checkout
const char* AppDir();               // the run-time folder of the build
const char* SaveLoop();             // the data-file save loop that tests kill
const char* BackupVectorsScript();  // the independent archive implementation
const char* FakeWebViewDir();       // the stand-in web-view libraries
const char* FakeOpener();           // the stand-in URL opener

}  // namespace apotrax::testing::paths

#define APOTRAX_EXECUTABLE (::apotrax::testing::paths::Executable())
#define APOTRAX_SOURCE_DIR (::apotrax::testing::paths::SourceDir())
#define APOTRAX_APP_DIR (::apotrax::testing::paths::AppDir())
#define NEXT_ENGINE (::apotrax::testing::paths::NextEngine())
#define OUTBOUND_ENGINE APOTRAX_EXECUTABLE
#define OUTBOUND_NEXT_ENGINE NEXT_ENGINE
#define SUITE_SAVE_LOOP (::apotrax::testing::paths::SaveLoop())
#define BACKUP_VECTORS_SCRIPT (::apotrax::testing::paths::BackupVectorsScript())
#define FAKE_WEBVIEW_DIR (::apotrax::testing::paths::FakeWebViewDir())
#define FAKE_OPENER (::apotrax::testing::paths::FakeOpener())
