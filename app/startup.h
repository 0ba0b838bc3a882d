#pragma once
// Process-wide start-up helpers: base folder, headless choice, finding the
// port the engine really listens on.
#include <cstdint>
#include <string>
#include <vector>

namespace apotrax::app {

inline constexpr std::uint16_t kStartPort = 18985;
inline constexpr const char* kWindowTitle =
    "ApotraxPOS \xE2\x80\x94 Pharmacy, Dispensary & Agro-Vet FEFO Batch & Expiry Guard";
inline constexpr int kWindowWidth = 1360;
inline constexpr int kWindowHeight = 850;

// The folder of the running executable, or $APOTRAX_HOME when set; always ends in "/".
std::string BaseFolder();
std::string StorePath(const std::string& base_folder);
// Makes every file and folder the process creates from now on private to the
// user running it (umask 077), so the store, its WAL and shared-memory files,
// imports and exports are never readable by other local users.
void KeepNewFilesPrivate();
// The warning to print when an existing store file (or its WAL or shared-memory
// file) can be read or written by the group or by others, saying how to fix
// it; "" when there is nothing to warn about. Modes are never changed here.
std::string SharedStoreWarning(const std::string& store_path);

// "http://127.0.0.1:%d/"
std::string EngineUrl(int port);

// True for an argument "--headless", "--headless-server" or "--server-only"
// (trimmed, any case), or when ZARVIK_HEADLESS upper-cased is exactly "1".
bool IsHeadless(const std::vector<std::string>& args, const char* zarvik_headless_env);
bool IsHeadless(int argc, char** argv);

// The port named in an engine URL; 19000 when there is none or it is not 1..65535.
int UrlPort(const std::string& url);
// True when a TCP connection to 127.0.0.1:port succeeds; the socket is closed at once.
bool ProbeLocalPort(std::uint16_t port);
// The URL of the first of 16 ports from the URL's port upwards that accepts a
// connection, probing every 40 ms within the budget; else the URL unchanged.
std::string WaitForEngineURL(const std::string& url, int budget_ms);

}  // namespace apotrax::app
