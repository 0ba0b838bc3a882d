/*
 * Sends one message through a named SMS, e-mail or WhatsApp provider. SendViaProvider lets the
 * channel's builder check the settings; the builder gives back either a complete HTTP call with
 * its outcome wording or a refusal, so nothing goes out while a required setting is missing. The
 * call is made once, without a retry, and its transport result and HTTP status decide the outcome;
 * the text of the provider's answer is not examined. Nothing is kept between calls, and no lock is
 * taken or log written here. Another provider needs a branch in its channel's builder and no
 * change to the sending step.
 */
#include "suite/messaging/providers.h"

#include <optional>
#include <utility>

#include "base/text.h"
#include "suite/core/endpoints.h"
#include "suite/messaging/text.h"

namespace apotrax::suite::messaging {
namespace {

// Unlike TextOf in messaging.cpp, blank text counts as missing: a senderId of "  " with the
// application name as fallback gives the application name. The builders can therefore test for
// empty() alone.
std::string Setting(const Json& config, const char* key, const std::string& fallback = "") {
  const auto found = config.find(key);
  // A number stored as a JSON number is not text and counts as missing too.
  if (found == config.end() || !found->is_string()) return fallback;
  const std::string value = base::Trim(found->get<std::string>());
  return value.empty() ? fallback : value;
}

// Replacing invalid UTF-8 keeps a badly encoded message from making dump() throw; the text goes
// out with replacement characters in those places.
std::string JsonText(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Used both for settings problems (422) and for a provider call that failed (502), so callers find
// the reason under `error` in either case.
TRouteAnswer Refuse(int status, const std::string& message) {
  Json body = Json::object();
  body["ok"] = false;
  body["error"] = message;
  return {status, std::move(body)};
}

// name=value pairs joined by "&", each value percent-encoded.
std::string FormBody(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    // The separator goes before every pair but the first, so {"to","12"} and {"text","Hi"} give
    // "to=12&text=Hi". Names are written unencoded and must be plain; values need encoding because
    // a bare "+" in a phone number would be read as a space.
    if (!body.empty()) body += '&';
    body += name + "=" + UrlEncode(value);
  }
  return body;
}

// The headers carry the provider's authorization, which differs from one to the next; the body
// type and the accepted answer type are the same for all JSON calls.
TOutboundRequest JsonPost(std::string url, const Json& body, std::vector<std::string> headers) {
  return {.method = "POST",
          .url = std::move(url),
          .body = JsonText(body),
          .content_type = "application/json",
          .accept = "application/json",
          .extra_headers = std::move(headers)};
}

// For the providers that take form fields. Fields are sent in the order given.
TOutboundRequest FormPost(std::string url, const std::vector<std::pair<std::string, std::string>>& fields,
                          std::vector<std::string> headers) {
  return {.method = "POST",
          .url = std::move(url),
          .body = FormBody(fields),
          .content_type = "application/x-www-form-urlencoded",
          .accept = "application/json",
          .extra_headers = std::move(headers)};
}

// What one provider needs sent, with the words of its two outcomes.
struct TProviderCall {
  // Complete before the builder returns: SendViaProvider passes it on without adding anything for
  // the particular provider.
  TOutboundRequest request;
  std::string sent;           // the success message
  // Left empty by the e-mail and WhatsApp builders, because FailureMessage does not use it for
  // those channels.
  std::string failure_label;  // the provider's name in the SMS failure message
};

using TBuild = std::optional<TProviderCall>;

// Shared by Twilio SMS and Twilio WhatsApp, which use the same resource and differ in the form of
// the two phone addresses.
std::string TwilioPath(const std::string& account_sid) {
  return "/2010-04-01/Accounts/" + UrlEncode(account_sid) + "/Messages.json";
}

// Each builder answers the call to make, or fills `refusal` when a required
// setting is missing.
TBuild BuildSms(const std::string& provider, const Json& config, const TOutgoingMessage& out,
                const std::string& app_name, std::optional<TRouteAnswer>& refusal) {
  // Names are compared exactly and in lower case, as SendMessage passes them.
  if (provider == "africastalking") {
    const std::string username = Setting(config, "username");
    const std::string api_key = Setting(config, "apiKey");
    const std::string sender = Setting(config, "senderId");
    if (username.empty() || api_key.empty()) {
      refusal = Refuse(422, "Enter the Africa's Talking username and API key under Messages › Providers, SMS.");
      return std::nullopt;
    }
    // The username itself selects the test service: "sandbox" in any letter case goes to a
    // separate service address.
    const char* service =
        base::EqualsIgnoreCaseAscii(username, "sandbox") ? "africastalking-sandbox" : "africastalking";
    std::vector<std::pair<std::string, std::string>> fields = {
        {"username", username}, {"to", out.recipient}, {"message", out.message}};
    // The sender is optional: it is not part of the check above, and an empty one is left out of
    // the form instead of being sent as a blank `from`.
    if (!sender.empty()) fields.emplace_back("from", sender);
    return TProviderCall{FormPost(ServiceUrl(service, "/version1/messaging"), fields, {"apiKey: " + api_key}),
                         "SMS sent via Africa's Talking!", "Africa's Talking"};
  }
  if (provider == "twilio") {
    const std::string sid = Setting(config, "accountSid");
    const std::string token = Setting(config, "authToken");
    const std::string from = Setting(config, "fromNumber");
    // Here the from number is required, unlike the sender for Africa's Talking, since there is no
    // fallback for it.
    if (sid.empty() || token.empty() || from.empty()) {
      refusal =
          Refuse(422, "Enter the Twilio account SID, auth token and from number under Messages › Providers, SMS.");
      return std::nullopt;
    }
    // The account SID is used twice, in the path and as the user name of the basic authorization,
    // with the token as the password.
    return TProviderCall{
        FormPost(ServiceUrl("twilio", TwilioPath(sid)), {{"To", out.recipient}, {"From", from}, {"Body", out.message}},
                 {BasicAuthorization(sid, token)}),
        "SMS sent via Twilio!", "Twilio"};
  }
  if (provider == "vonage") {
    const std::string key = Setting(config, "apiKey");
    const std::string secret = Setting(config, "apiSecret");
    if (key.empty() || secret.empty()) {
      refusal = Refuse(422, "Enter the Vonage API key and API secret under Messages › Providers, SMS.");
      return std::nullopt;
    }
    Json body = Json::object();
    body["api_key"] = key;
    body["api_secret"] = secret;
    // Without a sender ID the application name is shown as the sender, so it never needs to be
    // refused. Key and secret travel in the body, which is why the header list is empty.
    body["from"] = Setting(config, "senderId", app_name);
    // "+254 700" is sent as "254700"; the plus sign and the spaces are dropped.
    body["to"] = DigitsOnly(out.recipient);
    body["text"] = out.message;
    return TProviderCall{JsonPost(ServiceUrl("vonage", "/sms/json"), body, {}), "SMS sent via Vonage!", "Vonage"};
  }
  if (provider == "clicksend") {
    const std::string username = Setting(config, "username");
    const std::string key = Setting(config, "apiKey");
    if (username.empty() || key.empty()) {
      refusal = Refuse(422, "Enter the ClickSend username and API key under Messages › Providers, SMS.");
      return std::nullopt;
    }
    Json message = Json::object();
    message["source"] = "zarvik";
    message["body"] = out.message;
    message["to"] = out.recipient;
    Json body = Json::object();
    // The interface takes a list of messages, so the single one is wrapped in an array.
    body["messages"] = Json::array({message});
    return TProviderCall{JsonPost(ServiceUrl("clicksend", "/v3/sms/send"), body, {BasicAuthorization(username, key)}),
                         "SMS sent via ClickSend!", "ClickSend"};
  }
  // An unknown name is refused and not sent through some default provider, which would use
  // settings meant for another.
  refusal = Refuse(422, "Unsupported SMS provider.");
  return std::nullopt;
}

// Key and from address are needed by all five providers and are checked first, so with both a
// setting missing and an unknown provider the user is told about the setting.
TBuild BuildEmail(const std::string& provider, const Json& config, const TOutgoingMessage& out,
                  const std::string& app_name, std::optional<TRouteAnswer>& refusal) {
  const std::string key = Setting(config, "apiKey");
  const std::string from_email = Setting(config, "fromEmail");
  // The from name is the one optional setting here and falls back to the application name.
  const std::string from_name = Setting(config, "fromName", app_name);
  if (key.empty() || from_email.empty()) {
    refusal = Refuse(422, "Enter the e-mail provider's API key and from e-mail under Messages › Providers, E-mail.");
    return std::nullopt;
  }
  const std::string sent = "Email sent cleanly!";
  if (provider == "resend") {
    Json body = Json::object();
    // Name and address are joined into one text, with the address in angle brackets. SendGrid and
    // Brevo below take them as two separate members instead.
    body["from"] = from_name + " <" + from_email + ">";
    body["to"] = Json::array({out.recipient});
    body["subject"] = out.subject;
    body["text"] = out.message;
    return TProviderCall{JsonPost(ServiceUrl("resend", "/emails"), body, {"Authorization: Bearer " + key}), sent, ""};
  }
  if (provider == "sendgrid") {
    Json to = Json::object();
    to["email"] = out.recipient;
    Json personalization = Json::object();
    // Recipients sit inside a personalization, itself one entry of a list, and not at the top
    // level; the content is likewise a list with one plain-text part.
    personalization["to"] = Json::array({to});
    Json from = Json::object();
    from["email"] = from_email;
    from["name"] = from_name;
    Json content = Json::object();
    content["type"] = "text/plain";
    content["value"] = out.message;
    Json body = Json::object();
    body["personalizations"] = Json::array({personalization});
    body["from"] = from;
    body["subject"] = out.subject;
    body["content"] = Json::array({content});
    return TProviderCall{JsonPost(ServiceUrl("sendgrid", "/v3/mail/send"), body, {"Authorization: Bearer " + key}),
                         sent, ""};
  }
  if (provider == "brevo") {
    Json sender = Json::object();
    sender["email"] = from_email;
    sender["name"] = from_name;
    Json to = Json::object();
    to["email"] = out.recipient;
    Json body = Json::object();
    body["sender"] = sender;
    body["to"] = Json::array({to});
    body["subject"] = out.subject;
    body["textContent"] = out.message;
    // The key goes in a header of its own, without the "Bearer" prefix used for Resend and
    // SendGrid.
    return TProviderCall{JsonPost(ServiceUrl("brevo", "/v3/smtp/email"), body, {"api-key: " + key}), sent, ""};
  }
  if (provider == "mailgun") {
    const std::string domain = Setting(config, "domain");
    // The domain is part of the request path, so it is required in addition to the two common
    // settings.
    if (domain.empty()) {
      refusal = Refuse(422, "Enter your Mailgun domain.");
      return std::nullopt;
    }
    // The one e-mail provider called with form fields. Its basic authorization uses the fixed user
    // name "api" with the key as the password.
    return TProviderCall{FormPost(ServiceUrl("mailgun", "/v3/" + UrlEncode(domain) + "/messages"),
                                  {{"from", from_name + " <" + from_email + ">"},
                                   {"to", out.recipient},
                                   {"subject", out.subject},
                                   {"text", out.message}},
                                  {BasicAuthorization("api", key)}),
                         sent, ""};
  }
  if (provider == "postmark") {
    Json body = Json::object();
    // Takes the bare from address; the from name is not part of this call.
    body["From"] = from_email;
    body["To"] = out.recipient;
    body["Subject"] = out.subject;
    body["TextBody"] = out.message;
    return TProviderCall{JsonPost(ServiceUrl("postmark", "/email"), body, {"X-Postmark-Server-Token: " + key}), sent,
                         ""};
  }
  refusal = Refuse(422, "Choose Resend, SendGrid, Brevo, Mailgun, or Postmark.");
  return std::nullopt;
}

bool StartsWith(const std::string& text, const char* prefix) {
  // Searching backwards from position 0 can match only at the start, so the rest of the text is
  // not scanned as it would be with find().
  return text.rfind(prefix, 0) == 0;
}

// Takes no application name, unlike the other two builders, because none of these calls carries a
// sender name.
TBuild BuildWhatsapp(const std::string& provider, const Json& config, const TOutgoingMessage& out,
                     std::optional<TRouteAnswer>& refusal) {
  const std::string sent = "WhatsApp message sent!";
  if (provider == "meta_cloud") {
    const std::string number_id = Setting(config, "phoneNumberId");
    const std::string token = Setting(config, "accessToken");
    if (number_id.empty() || token.empty()) {
      refusal = Refuse(
          422, "Enter the WhatsApp Cloud API phone number ID and access token under Messages › Providers, WhatsApp.");
      return std::nullopt;
    }
    Json text = Json::object();
    text["body"] = out.message;
    Json body = Json::object();
    body["messaging_product"] = "whatsapp";
    // The recipient is reduced to digits, so a number typed with a plus sign, spaces or dashes is
    // sent in one form.
    body["to"] = DigitsOnly(out.recipient);
    body["type"] = "text";
    body["text"] = text;
    return TProviderCall{JsonPost(ServiceUrl("meta_cloud", "/v21.0/" + UrlEncode(number_id) + "/messages"), body,
                                  {"Authorization: Bearer " + token}),
                         sent, ""};
  }
  if (provider == "twilio_wa") {
    const std::string sid = Setting(config, "accountSid");
    const std::string token = Setting(config, "authToken");
    std::string from = Setting(config, "fromNumber");
    if (sid.empty() || token.empty() || from.empty()) {
      refusal = Refuse(
          422,
          "Enter the Twilio WhatsApp account SID, auth token and from number under Messages › Providers, WhatsApp.");
      return std::nullopt;
    }
    // A recipient typed as "+254 700" becomes "whatsapp:+254700". One that already has the prefix
    // is passed on unchanged, as cleaning it would remove the prefix letters.
    const std::string to =
        StartsWith(out.recipient, "whatsapp:") ? out.recipient : "whatsapp:+" + DigitsOnly(out.recipient);
    // Only the prefix is added to the from number, with no cleaning and no plus sign, so the saved
    // number must already be in international form: "+1415" gives "whatsapp:+1415".
    if (!StartsWith(from, "whatsapp:")) from = "whatsapp:" + from;
    return TProviderCall{
        FormPost(ServiceUrl("twilio", TwilioPath(sid)), {{"To", to}, {"From", from}, {"Body", out.message}},
                 {BasicAuthorization(sid, token)}),
        sent, ""};
  }
  if (provider == "ultramsg") {
    // The call goes to this setting as it stands, with no path added, so it must be the full
    // address of the send operation. The other providers get theirs from ServiceUrl.
    const std::string url = Setting(config, "instanceUrl");
    const std::string token = Setting(config, "accessToken");
    if (url.empty() || token.empty()) {
      refusal = Refuse(422, "Enter the UltraMsg instance link and access token under Messages › Providers, WhatsApp.");
      return std::nullopt;
    }
    Json body = Json::object();
    // The token is sent both in the body and in the authorization header.
    body["token"] = token;
    body["to"] = out.recipient;
    body["body"] = out.message;
    return TProviderCall{JsonPost(url, body, {"Authorization: Bearer " + token}), sent, ""};
  }
  refusal = Refuse(422, "Unsupported WhatsApp provider.");
  return std::nullopt;
}

std::string FailureMessage(TChannel channel, const std::string& label, int status) {
  switch (channel) {
    case TChannel::kSms:
      return base::Format("Could not send via %s (code %d). Please check your settings.", label.c_str(), status);
    case TChannel::kEmail:
      return base::Format("Could not send email (code %d). Please check your email settings.", status);
    case TChannel::kWhatsapp:
      // WhatsApp leaves the switch for the return below, which also gives the function a result on
      // every path. Without a default case, compilers can warn when a new channel is not handled.
      break;
  }
  return base::Format("Could not send WhatsApp message (code %d). Please check your settings.", status);
}

}  // namespace

TRouteAnswer SendViaProvider(TChannel channel, const std::string& provider, const Json& config,
                             const TOutgoingMessage& outgoing, const std::string& app_name) {
  // Exactly one of `refusal` and `call` is set once the builder returns.
  std::optional<TRouteAnswer> refusal;
  TBuild call;
  switch (channel) {
    case TChannel::kSms:
      call = BuildSms(provider, config, outgoing, app_name, refusal);
      break;
    case TChannel::kEmail:
      call = BuildEmail(provider, config, outgoing, app_name, refusal);
      break;
    case TChannel::kWhatsapp:
      call = BuildWhatsapp(provider, config, outgoing, refusal);
      break;
  }
  // Relies on each builder filling `refusal` before it returns no call. A new branch that gives
  // std::nullopt without doing so would dereference an empty optional here.
  if (!call) return std::move(*refusal);

  const TOutboundResult result = HttpRequest(call->request, ProviderLimits());
  // Tested before the other outcomes because `ok` is false here although the provider reported
  // success; falling through would produce the failure message.
  if (!result.ok && result.answer_too_long && result.http_status >= 200 && result.http_status < 300) {
    Json body = Json::object();
    body["ok"] = true;
    body["answerTooLong"] = true;
    body["message"] = kAnswerTooLongMessage;
    return {200, std::move(body)};
  }
  // Statuses from 200 to 399 count as sent, so a redirect status is not treated as a failure.
  if (result.ok && result.http_status >= 200 && result.http_status < 400) {
    Json body = Json::object();
    body["ok"] = true;
    body["message"] = call->sent;
    return {200, std::move(body)};
  }
  // The answer's own status is 502 whatever the provider returned; the provider's code appears
  // only in the text, so a 401 from it reads "code 401".
  return Refuse(502, FailureMessage(channel, call->failure_label, result.http_status));
}

}  // namespace apotrax::suite::messaging
