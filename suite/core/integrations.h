#pragma once
// Integration settings: the one file (data/zarvik_integrations.json) holding
// what the suite needs to reach outside services and local devices, the
// rules of the route that saves it, and the summary shown back with every
// secret masked. The file is plain JSON, as written by every installation,
// so a backup restored on another machine reads it; it is 0600.
#include <cstddef>
#include <string>
#include <string_view>

#include "suite/core/data_files.h"

namespace apotrax::suite {

class TZarvikManager;

// What a secret looks like on screen: "" for an empty (trimmed) value,
// "********" for anything shorter than 16 characters (so a short secret is
// never shown whole and its length is not told), and from 16 characters its
// first 5 characters, "..." and its last 4. Characters are UTF-8 code points.
std::string MaskSecret(std::string_view value);
// True when `posted` is what MaskSecret shows for a non-empty stored secret:
// the settings page sent the mask back, so the stored secret stays.
bool IsMaskOf(std::string_view posted, std::string_view stored);
// Keys of a provider-settings object that hold secrets: "apiKey",
// "authToken", "apiSecret", "accessToken", and any other key whose name says
// it is a secret, token, password or key.
bool IsSecretConfigKey(std::string_view key);

// The refill reminder keys: off by default, every value checked when saved.
inline constexpr const char* kDefaultReminderTemplate =
    "Hello {patient}, your {medicine} refill is due on {date}. Please visit {outlet} or call {phone}.";
inline constexpr int kMaxReminderDaysBefore = 14;
inline constexpr std::size_t kMaxReminderTemplateCharacters = 480;

// The 22 designed default keys, in order, then the six reminder keys.
Json DefaultIntegrations();
// The stored object as stored, or the defaults when there is no usable file.
Json LoadIntegrations(TZarvikManager& manager);
void SaveIntegrations(TZarvikManager& manager, const Json& settings);

// Why the request's reminder keys cannot be saved over `stored` (days
// outside 0-14, hours outside 0-23 or a window that does not start before it
// ends, an unknown channel, a template that is not text or is too long), or
// "" when they can. Nothing is saved when this is not empty.
std::string CheckIntegrationChanges(const Json& stored, const Json& request);
// Applies the request's keys to the stored settings by the save rules.
void ApplyIntegrationChanges(Json& stored, const Json& request);
// The answer to a save, naming in plain words what the request's keys set,
// e.g. "Saved the settings for refill reminders."
std::string SavedIntegrationsMessage(const Json& request);
// The "integrations" object of the info answer: no secret in it.
Json IntegrationSummary(const Json& settings);

}  // namespace apotrax::suite
