/*
 * Keeps the shop's integration settings as one JSON object and controls how a request may change
 * it and what a page may see of it. A change goes through LoadIntegrations, then
 * CheckIntegrationChanges, which only judges, then ApplyIntegrationChanges, which edits the object
 * in memory, and last SaveIntegrations. IntegrationSummary replaces secrets with masks, and a page
 * may send such a mask back unchanged; the apply step recognises it and keeps the stored secret.
 * MaskSecret and IsMaskOf therefore have to agree, and both directions depend on them.
 */
#include "suite/core/integrations.h"

#include <cctype>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "suite/core/endpoints.h"
#include "suite/core/uzarvik.h"

namespace apotrax::suite {
namespace {

// Counted in characters. A mask shows nine of them, so at this length seven stay hidden; anything
// shorter is masked whole.
constexpr std::size_t kShortestShownSecret = 16;

// Byte offsets of the code points of a UTF-8 text (continuation bytes skipped).
std::vector<std::size_t> CodePointStarts(std::string_view text) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  return starts;
}

// A missing key and a value of the wrong type both give the fallback, so callers cannot tell them
// apart and use Has where presence matters.
std::string Text(const Json& object, const char* key, const std::string& fallback) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : fallback;
}

bool Flag(const Json& object, const char* key, bool fallback) {
  const auto found = object.find(key);
  return found != object.end() && found->is_boolean() ? found->get<bool>() : fallback;
}

bool Has(const Json& object, const char* key) {
  return object.contains(key);
}

std::string DigitsOnly(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c >= '0' && c <= '9') out += c;
  return out;
}

// The text of a secret member for masking; a non-text value is shown as set.
std::string SecretText(const Json& value) {
  // Text is returned as stored, untrimmed; null counts as not set.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  return "********";
}

// A stored top-level secret is replaced only by a new non-empty value that is
// not the mask the page was shown, and emptied only by its clear flag.
void ApplySecret(Json& stored, const Json& request, const char* key, const char* clear_flag) {
  if (Has(request, key)) {
    const std::string posted = base::Trim(Text(request, key, ""));
    const std::string current = Text(stored, key, "");
    // With nothing stored the mask is empty and matches nothing, so a first secret is taken as
    // posted.
    if (!posted.empty() && !IsMaskOf(posted, current)) stored[key] = posted;
  }
  // Runs after the replacement, so when a request carries both a new secret and the clear flag,
  // the secret ends up empty.
  if (clear_flag && Flag(request, clear_flag, false)) stored[key] = "";
}

// A provider-settings object replaces the stored one whole, except that a
// secret sent back as its mask keeps the stored secret.
void ApplyProviderConfig(Json& stored, const Json& request, const char* key) {
  const auto sent = request.find(key);
  if (sent == request.end() || !sent->is_object()) return;
  const auto old_found = stored.find(key);
  const Json old = old_found != stored.end() && old_found->is_object() ? *old_found : Json::object();
  // Starting from the sent object means that members the request leaves out are dropped from the
  // stored settings, secrets included.
  Json copy = *sent;
  for (auto& [name, value] : copy.items()) {
    if (!IsSecretConfigKey(name) || !value.is_string()) continue;
    const auto previous = old.find(name);
    if (previous == old.end()) continue;
    // A stored "abcdefghijklmnop" was shown as "abcde...mnop"; when that comes back the stored
    // value is put in its place. Copying the stored JSON value rather than its text also keeps the
    // type of a secret that is not text and was shown as "********".
    if (IsMaskOf(value.get<std::string>(), SecretText(*previous))) value = *previous;
  }
  stored[key] = std::move(copy);
}

// Gives an empty object when nothing usable is stored, so the page can rely on getting an object.
Json MaskedConfig(const Json& settings, const char* key) {
  const auto found = settings.find(key);
  if (found == settings.end() || !found->is_object()) return Json::object();
  Json copy = *found;
  // `value` refers into the copy, so the stored settings keep their real secrets.
  for (auto& [name, value] : copy.items())
    if (IsSecretConfigKey(name)) value = MaskSecret(SecretText(value));
  return copy;
}

// A whole number sent as a JSON number or as numeric text ("3"); nullopt for
// anything else, fractions included.
std::optional<long long> WholeNumber(const Json& value) {
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    // 3.0 counts as 3, while 2.5 is refused.
    const double number = value.get<double>();
    if (number == static_cast<double>(static_cast<long long>(number)) && number > -1e15 && number < 1e15)
      return static_cast<long long>(number);
    return std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;
  const std::string text = base::Trim(value.get<std::string>());
  // Six digits at most keeps the sum below far from overflow. Text with a sign is refused, whereas
  // a JSON number -1 is returned and left to the caller's range check.
  if (text.empty() || text.size() > 6) return std::nullopt;
  // "18" is read as 0*10+1 = 1, then 1*10+8 = 18; leading zeros do no harm, so "08" is 8.
  long long number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + (c - '0');
  }
  return number;
}

// The stored or default value of a whole-number key.
long long StoredWhole(const Json& stored, const char* key, long long fallback) {
  const auto found = stored.find(key);
  if (found == stored.end()) return fallback;
  // A stored value that is not a whole number gives the fallback, as a missing one does.
  return WholeNumber(*found).value_or(fallback);
}

bool IsReminderChannel(const std::string& channel) {
  return channel == "sms" || channel == "mspace" || channel == "modem" || channel == "whatsapp";
}

// Length limits are in characters, not bytes: an accented letter of two bytes counts once.
std::size_t CodePoints(std::string_view text) {
  return CodePointStarts(text).size();
}

}  // namespace

std::string MaskSecret(std::string_view value) {
  const std::string trimmed = base::Trim(value);
  // An unset secret has an empty mask, not asterisks; IsMaskOf relies on this to tell "nothing
  // stored" from a match.
  if (trimmed.empty()) return {};
  const std::vector<std::size_t> starts = CodePointStarts(trimmed);
  if (starts.size() < kShortestShownSecret) return "********";
  // Cuts at character starts so a multi-byte character is never split. For the 20 letters
  // "abcdefghijklmnopqrst", starts[5] is 5 and starts[16] is 16, giving "abcde...qrst".
  return trimmed.substr(0, starts[5]) + "..." + trimmed.substr(starts[starts.size() - 4]);
}

// The mask is worked out again from the stored secret, so only the mask of the present secret
// matches. The mask shown for an earlier secret would be taken as a new value.
bool IsMaskOf(std::string_view posted, std::string_view stored) {
  const std::string mask = MaskSecret(stored);
  return !mask.empty() && base::Trim(posted) == mask;
}

// Decides both what MaskedConfig hides and which members ApplyProviderConfig restores, so one rule
// serves both. A name counts when it contains one of the words or ends in "key", in any letter
// case: "webhookSecret" and "private_key" do, "keyId" does not.
bool IsSecretConfigKey(std::string_view key) {
  for (const char* known : {"apiKey", "authToken", "apiSecret", "accessToken"})
    if (key == known) return true;
  const std::string lower = base::LowerAscii(key);
  for (const char* word : {"secret", "token", "password", "passkey", "passphrase"})
    if (lower.find(word) != std::string::npos) return true;
  // The length test comes first because size() - 3 would wrap around for a shorter name.
  return lower.size() >= 3 && lower.compare(lower.size() - 3, 3, "key") == 0;
}

// The provider choices and their config objects have no entry here; IntegrationSummary and
// ApplyIntegrationChanges carry the fallbacks for those. The object keeps insertion order, so this
// is also the order of its keys when written out.
Json DefaultIntegrations() {
  Json defaults = Json::object();
  defaults["paystackPublicKey"] = "";
  defaults["paystackSecretKey"] = "";
  defaults["paystackCurrency"] = "KES";
  defaults["paypalClientId"] = "";
  defaults["paypalClientSecret"] = "";
  defaults["paypalMode"] = "live";
  // Worked out at each call, so a ZARVIK_ENDPOINTS mapping shows in the default too.
  defaults["mspaceEndpoint"] = ServiceUrl("mspace", kMspaceSendPath);
  defaults["mspaceApiKey"] = "";
  defaults["mspaceUsername"] = "";
  defaults["mspaceSenderId"] = "";
  defaults["mspaceMethod"] = "POST_JSON";
  defaults["defaultSmsChannel"] = "mspace";
  defaults["defaultPrinter"] = "";
  defaults["printerConnection"] = "cups";
  defaults["printerDevice"] = "";
  defaults["printerLanguage"] = "text";
  defaults["paperWidth"] = "80";
  defaults["drawerAfterReceipt"] = false;
  defaults["modemPort"] = "";
  defaults["modemImei"] = "";
  defaults["modemModel"] = "";
  defaults["simNetwork"] = "";
  defaults["syncRoomCode"] = "";
  defaults["syncPasskey"] = "";
  defaults["cloudSyncEnabled"] = false;
  defaults["lastCloudSyncAt"] = "";
  defaults["notificationsEnabled"] = true;
  defaults["refillRemindersEnabled"] = false;
  defaults["refillReminderChannel"] = "sms";
  defaults["refillReminderDaysBefore"] = 2;
  defaults["refillReminderWindowStart"] = 8;
  defaults["refillReminderWindowEnd"] = 18;
  defaults["refillReminderTemplate"] = kDefaultReminderTemplate;
  defaults["etimsEnabled"] = false;
  defaults["etimsEnvironment"] = "sandbox";
  defaults["etimsPin"] = "";
  defaults["etimsBranchId"] = "00";
  defaults["etimsDeviceSerial"] = "";
  defaults["etimsConsumerKey"] = "";
  defaults["etimsConsumerSecret"] = "";
  return defaults;
}

Json LoadIntegrations(TZarvikManager& manager) {
  return manager.LoadJsonFile(kIntegrationsFile, TJsonKind::kObject, DefaultIntegrations());
}

void SaveIntegrations(TZarvikManager& manager, const Json& settings) {
  manager.SaveJsonFile(kIntegrationsFile, settings);
}

// Returns the first objection as a sentence for the user, or "" when there is none. Only keys the
// request holds are judged, except for the two window hours, which are checked as a pair.
std::string CheckIntegrationChanges(const Json& stored, const Json& request) {
  if (!request.is_object()) return {};
  if (Has(request, "refillReminderChannel")) {
    const auto& sent = request["refillReminderChannel"];
    // Trimmed and lowered just as ApplyIntegrationChanges does it, so " SMS " passes here and is
    // stored as "sms".
    if (!sent.is_string() || !IsReminderChannel(base::LowerAscii(base::Trim(sent.get<std::string>()))))
      return "Choose how refill reminders are sent: sms, mspace, modem or whatsapp.";
  }
  if (Has(request, "refillReminderDaysBefore")) {
    // The limit is also written out in the message, so the two must change together.
    const auto days = WholeNumber(request["refillReminderDaysBefore"]);
    if (!days || *days < 0 || *days > kMaxReminderDaysBefore)
      return "Days before the due date must be a whole number from 0 to 14.";
  }
  for (const char* key : {"refillReminderWindowStart", "refillReminderWindowEnd"}) {
    if (!Has(request, key)) continue;
    const auto hour = WholeNumber(request[key]);
    if (!hour || *hour < 0 || *hour > 23) return "The reminder send window hours must be whole numbers from 0 to 23.";
  }
  // The request's hour when it sends one, else the stored or default one. Dereferencing without a
  // test is sound only because the loop above has already returned for any sent hour that is not a
  // whole number; this must stay after it.
  const auto hour = [&](const char* key, long long fallback) {
    return Has(request, key) ? *WholeNumber(request[key]) : StoredWhole(stored, key, fallback);
  };
  // With 8 to 18 stored, a request that sends only a start of 20 is compared as 20 >= 18 and
  // refused. Equal hours are refused too, so the window is never empty and never runs over
  // midnight.
  if (hour("refillReminderWindowStart", 8) >= hour("refillReminderWindowEnd", 18))
    return "The reminder send window must start before it ends (for example 8 to 18).";
  if (Has(request, "etimsEnvironment")) {
    const auto& sent = request["etimsEnvironment"];
    // A value that is not text becomes "", which is neither choice and is refused.
    const std::string value = sent.is_string() ? base::LowerAscii(base::Trim(sent.get<std::string>())) : "";
    if (value != "sandbox" && value != "production") return "The eTIMS environment is sandbox or production.";
  }
  if (Has(request, "etimsPin")) {
    const auto& sent = request["etimsPin"];
    // "-" stands in for a value that is not text: it is neither empty nor 11 long, so it is
    // refused, while an empty PIN passes and clears the stored one.
    const std::string value = sent.is_string() ? base::Trim(sent.get<std::string>()) : "-";
    bool plain = value.size() == 11;
    // The cast matters: isalnum is undefined for negative values, which a plain char can hold for
    // non-ASCII bytes.
    for (const char c : value) plain = plain && std::isalnum(static_cast<unsigned char>(c));
    if (!value.empty() && !plain) return "The KRA PIN has 11 letters and digits (for example P051234567X).";
  }
  if (Has(request, "etimsBranchId")) {
    const auto& sent = request["etimsBranchId"];
    const std::string value = sent.is_string() ? base::Trim(sent.get<std::string>()) : "-";
    // The length is tested first, so both characters exist when they are read. Unlike the PIN, an
    // empty branch id is refused.
    if (value.size() != 2 || !std::isdigit(static_cast<unsigned char>(value[0])) ||
        !std::isdigit(static_cast<unsigned char>(value[1])))
      return "The eTIMS branch id is two digits (00 for the head office).";
  }
  if (Has(request, "etimsDeviceSerial")) {
    const auto& sent = request["etimsDeviceSerial"];
    if (!sent.is_string() || base::Trim(sent.get<std::string>()).size() > 100)
      return "The eTIMS device serial is text of at most 100 characters.";
  }
  if (Has(request, "refillReminderTemplate")) {
    const auto& sent = request["refillReminderTemplate"];
    if (!sent.is_string()) return "The reminder message must be text.";
    // Trimmed before counting, as when it is applied, so surrounding blanks do not use up the
    // limit.
    if (CodePoints(base::Trim(sent.get<std::string>())) > kMaxReminderTemplateCharacters)
      return "The reminder message can be at most 480 characters.";
  }
  return {};
}

// Edits `stored` in place and writes nothing to disk; the caller saves it afterwards. A key
// missing from the request leaves its stored value alone, so a page may send just its own
// settings.
void ApplyIntegrationChanges(Json& stored, const Json& request) {
  if (!request.is_object()) return;
  const auto trimmed = [&](const char* key, const std::string& fallback) {
    return base::Trim(Text(request, key, fallback));
  };
  // A value that is not text is stored as "", so sending null empties the setting.
  const auto plain = [&](const char* key) {
    if (Has(request, key)) stored[key] = trimmed(key, "");
  };
  // The fallback replaces a value that is not text; a blank text is stored as "".
  const auto upper = [&](const char* key, const char* fallback) {
    if (Has(request, key)) stored[key] = base::UpperAscii(trimmed(key, fallback));
  };
  const auto lower = [&](const char* key, const char* fallback) {
    if (Has(request, key)) stored[key] = base::LowerAscii(trimmed(key, fallback));
  };

  plain("paystackPublicKey");
  ApplySecret(stored, request, "paystackSecretKey", "clearPaystackSecret");
  upper("paystackCurrency", "KES");
  plain("paypalClientId");
  ApplySecret(stored, request, "paypalClientSecret", "clearPaypalSecret");
  lower("paypalMode", "live");
  if (Has(request, "mspaceEndpoint")) {
    const std::string endpoint = trimmed("mspaceEndpoint", "");
    // Emptying the field on the page brings the default address back.
    stored["mspaceEndpoint"] = endpoint.empty() ? ServiceUrl("mspace", kMspaceSendPath) : endpoint;
  }
  ApplySecret(stored, request, "mspaceApiKey", "clearMspaceApiKey");
  plain("mspaceUsername");
  plain("mspaceSenderId");
  upper("mspaceMethod", "POST_JSON");
  lower("smsProvider", "mspace");
  ApplyProviderConfig(stored, request, "smsProviderConfig");
  lower("emailProvider", "resend");
  ApplyProviderConfig(stored, request, "emailProviderConfig");
  lower("waProvider", "direct_wa");
  ApplyProviderConfig(stored, request, "waProviderConfig");
  lower("defaultSmsChannel", "mspace");
  plain("defaultPrinter");
  // Printer settings with a fixed choice keep the stored value when the request's is not one of them.
  const auto choice = [&](const char* key, std::initializer_list<const char*> allowed) {
    // `value` is text from the request, lowered and trimmed: " USB " is stored as "usb", while
    // "serial" matches nothing and changes nothing.
    if (!Has(request, key)) return;
    const std::string value = base::LowerAscii(trimmed(key, ""));
    for (const char* one : allowed)
      if (value == one) stored[key] = value;
  };
  choice("printerConnection", {"cups", "usb", "network"});
  plain("printerDevice");
  choice("printerLanguage", {"escpos", "text"});
  choice("paperWidth", {"80", "58"});
  // A value that is not a boolean counts as false here and for cloud sync, but as true for
  // notifications below, in line with the defaults.
  if (Has(request, "drawerAfterReceipt")) stored["drawerAfterReceipt"] = Flag(request, "drawerAfterReceipt", false);
  plain("modemPort");
  plain("modemModel");
  plain("simNetwork");
  // Separators are dropped: "35-209900-176148-1" is stored as "352099001761481".
  if (Has(request, "modemImei")) stored["modemImei"] = DigitsOnly(Text(request, "modemImei", ""));
  upper("syncRoomCode", "");
  // Without a clear flag the passkey can be replaced by a request but not emptied.
  ApplySecret(stored, request, "syncPasskey", nullptr);
  if (Has(request, "cloudSyncEnabled")) stored["cloudSyncEnabled"] = Flag(request, "cloudSyncEnabled", false);
  if (Has(request, "notificationsEnabled"))
    stored["notificationsEnabled"] = Flag(request, "notificationsEnabled", true);
  // The reminder keys are applied only once CheckIntegrationChanges has
  // accepted them; a value that slipped past it leaves the stored one.
  if (Has(request, "refillRemindersEnabled"))
    stored["refillRemindersEnabled"] = Flag(request, "refillRemindersEnabled", false);
  if (Has(request, "refillReminderChannel") && request["refillReminderChannel"].is_string()) {
    const std::string channel = base::LowerAscii(trimmed("refillReminderChannel", ""));
    if (IsReminderChannel(channel)) stored["refillReminderChannel"] = channel;
  }
  // Each number is held to its own range only; that the window starts before it ends is tested in
  // CheckIntegrationChanges alone.
  for (const char* key : {"refillReminderDaysBefore", "refillReminderWindowStart", "refillReminderWindowEnd"}) {
    if (!Has(request, key)) continue;
    const auto number = WholeNumber(request[key]);
    const long long high = std::string_view(key) == "refillReminderDaysBefore" ? kMaxReminderDaysBefore : 23;
    // Stored as a JSON number even when it was sent as text, so "3" becomes 3.
    if (number && *number >= 0 && *number <= high) stored[key] = *number;
  }
  // eTIMS: applied once CheckIntegrationChanges accepted them. A changed
  // PIN, branch or serial leaves the stored device data for another device,
  // so the till counts as not connected until it connects again.
  if (Has(request, "etimsEnabled")) stored["etimsEnabled"] = Flag(request, "etimsEnabled", false);
  choice("etimsEnvironment", {"sandbox", "production"});
  upper("etimsPin", "");
  // A value that is not text is passed over here, where `plain` would have emptied the setting.
  if (Has(request, "etimsBranchId") && request["etimsBranchId"].is_string())
    stored["etimsBranchId"] = trimmed("etimsBranchId", "00");
  plain("etimsDeviceSerial");
  plain("etimsConsumerKey");
  ApplySecret(stored, request, "etimsConsumerSecret", "clearEtimsConsumerSecret");
  if (Has(request, "refillReminderTemplate") && request["refillReminderTemplate"].is_string()) {
    const std::string text = trimmed("refillReminderTemplate", "");
    // A blank message restores the default template; one that is too long leaves the stored one.
    if (CodePoints(text) <= kMaxReminderTemplateCharacters)
      stored["refillReminderTemplate"] = text.empty() ? std::string(kDefaultReminderTemplate) : text;
  }
}

// Goes by the keys present in the request, not by whether a value differed or was accepted, so it
// belongs after a check and save that succeeded.
std::string SavedIntegrationsMessage(const Json& request) {
  // Each group as the settings screens name it, found by the prefixes of its keys.
  struct TGroup {
    const char* name;
    // The list does not own its strings' array; that array lives as long as kGroups, which is
    // static for this reason too.
    std::initializer_list<std::string_view> prefixes;
  };
  // The order here is the order in the sentence. Clear flags need prefixes of their own because
  // they begin with "clear"; a new setting whose key fits no prefix goes unmentioned until one is
  // added.
  static const TGroup kGroups[] = {
      {"Paystack payments", {"paystack", "clearPaystack"}},
      {"PayPal payments", {"paypal", "clearPaypal"}},
      {"SMS", {"mspace", "clearMspace", "smsProvider", "defaultSmsChannel"}},
      {"e-mail", {"emailProvider"}},
      {"WhatsApp", {"waProvider"}},
      {"the receipt printer", {"defaultPrinter", "printer", "paperWidth", "drawerAfterReceipt"}},
      {"the GSM modem", {"modem", "simNetwork"}},
      {"team sync", {"syncRoomCode", "syncPasskey", "cloudSyncEnabled"}},
      {"desktop notifications", {"notificationsEnabled"}},
      {"refill reminders", {"refillReminder"}},
      {"KRA eTIMS", {"etims", "clearEtims"}},
  };
  std::vector<std::string> saved;
  if (request.is_object()) {
    for (const TGroup& group : kGroups) {
      bool present = false;
      // One matching key is enough, and a group is named once however many of its keys were sent.
      for (const auto& item : request.items())
        for (const std::string_view prefix : group.prefixes) present = present || item.key().starts_with(prefix);
      if (present) saved.emplace_back(group.name);
    }
  }
  if (saved.empty()) return "Nothing was changed: the request held no setting.";
  std::string list = saved.front();
  // Three groups come out as "A, B and C": i = 1 adds ", B", and i = 2 is the last and adds " and
  // C".
  for (std::size_t i = 1; i < saved.size(); ++i) list += (i + 1 == saved.size() ? " and " : ", ") + saved[i];
  return "Saved the settings for " + list + ".";
}

// Builds what a page may see from named keys, so a newly stored key stays out of the answer until
// it is added here. Secret members appear as a "configured" flag, in most cases with a mask.
// `settings` must be a JSON object, since value() throws on other types.
Json IntegrationSummary(const Json& settings) {
  const Json defaults = DefaultIntegrations();
  // Falls back to the default when the key is missing or not text; a stored "" is kept as it is.
  const auto text = [&](const char* key) { return Text(settings, key, Text(defaults, key, "")); };
  // A missing key gives null, which SecretText turns into "", so it counts as not set; a secret of
  // only blanks does too.
  const auto secret_set = [&](const char* key) { return !base::Trim(SecretText(settings.value(key, Json()))).empty(); };
  const auto mask = [&](const char* key) { return MaskSecret(SecretText(settings.value(key, Json()))); };

  Json out = Json::object();
  out["paystackPublicKey"] = text("paystackPublicKey");
  out["paystackSecretConfigured"] = secret_set("paystackSecretKey");
  out["paystackSecretMask"] = mask("paystackSecretKey");
  out["paystackCurrency"] = text("paystackCurrency");
  out["paypalClientId"] = text("paypalClientId");
  out["paypalSecretConfigured"] = secret_set("paypalClientSecret");
  out["paypalSecretMask"] = mask("paypalClientSecret");
  out["paypalMode"] = text("paypalMode");
  out["mspaceEndpoint"] = text("mspaceEndpoint");
  out["mspaceApiKeyConfigured"] = secret_set("mspaceApiKey");
  out["mspaceApiKeyMask"] = mask("mspaceApiKey");
  out["mspaceUsername"] = text("mspaceUsername");
  out["mspaceSenderId"] = text("mspaceSenderId");
  out["mspaceMethod"] = text("mspaceMethod");
  // These three provider names have no entry in DefaultIntegrations, so their fallbacks stand here
  // and must match those in ApplyIntegrationChanges.
  out["smsProvider"] = Text(settings, "smsProvider", "mspace");
  out["smsProviderConfig"] = MaskedConfig(settings, "smsProviderConfig");
  out["emailProvider"] = Text(settings, "emailProvider", "resend");
  out["emailProviderConfig"] = MaskedConfig(settings, "emailProviderConfig");
  out["waProvider"] = Text(settings, "waProvider", "direct_wa");
  out["waProviderConfig"] = MaskedConfig(settings, "waProviderConfig");
  out["defaultSmsChannel"] = text("defaultSmsChannel");
  out["defaultPrinter"] = text("defaultPrinter");
  out["printerConnection"] = text("printerConnection");
  out["printerDevice"] = text("printerDevice");
  out["printerLanguage"] = text("printerLanguage");
  out["paperWidth"] = text("paperWidth");
  out["drawerAfterReceipt"] = Flag(settings, "drawerAfterReceipt", false);
  out["modemPort"] = text("modemPort");
  out["modemImei"] = text("modemImei");
  out["modemModel"] = text("modemModel");
  out["simNetwork"] = text("simNetwork");
  out["syncRoomCode"] = text("syncRoomCode");
  // Only the flag is given for the passkey, without a mask.
  out["syncPasskeyConfigured"] = secret_set("syncPasskey");
  out["cloudSyncEnabled"] = Flag(settings, "cloudSyncEnabled", false);
  out["lastCloudSyncAt"] = text("lastCloudSyncAt");
  out["notificationsEnabled"] = Flag(settings, "notificationsEnabled", true);
  out["refillRemindersEnabled"] = Flag(settings, "refillRemindersEnabled", false);
  out["refillReminderChannel"] = text("refillReminderChannel");
  // The fallbacks 2, 8 and 18 repeat DefaultIntegrations, and CheckIntegrationChanges uses 8 and
  // 18 as well; change them together, or the page shows a window other than the one that is
  // checked.
  out["refillReminderDaysBefore"] = StoredWhole(settings, "refillReminderDaysBefore", 2);
  out["refillReminderWindowStart"] = StoredWhole(settings, "refillReminderWindowStart", 8);
  out["refillReminderWindowEnd"] = StoredWhole(settings, "refillReminderWindowEnd", 18);
  out["refillReminderTemplate"] = text("refillReminderTemplate");
  out["etimsEnabled"] = Flag(settings, "etimsEnabled", false);
  out["etimsEnvironment"] = text("etimsEnvironment");
  out["etimsPin"] = text("etimsPin");
  out["etimsBranchId"] = text("etimsBranchId");
  out["etimsDeviceSerial"] = text("etimsDeviceSerial");
  out["etimsConsumerKey"] = text("etimsConsumerKey");
  out["etimsConsumerSecretConfigured"] = secret_set("etimsConsumerSecret");
  out["etimsConsumerSecretMask"] = mask("etimsConsumerSecret");
  // The device data are sealed; the summary says only whether they exist.
  out["etimsDeviceStored"] = !Text(settings, "etimsDevice", "").empty();
  return out;
}

}  // namespace apotrax::suite
