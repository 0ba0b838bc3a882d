#pragma once
// The SMS, e-mail and WhatsApp providers of the messaging route: for each,
// the settings it needs, the exact request it is sent and how its answer is
// read. Nothing here touches the settings file or the SMS log.
#include <string>

#include "suite/messaging/messaging.h"

namespace apotrax::suite::messaging {

enum class TChannel { kSms, kEmail, kWhatsapp };

struct TOutgoingMessage {
  std::string recipient;
  std::string subject;  // e-mail only
  std::string message;
};

// Sends one message through `provider` ("africastalking", "twilio",
// "vonage", "clicksend"; "resend", "sendgrid", "brevo", "mailgun",
// "postmark"; "meta_cloud", "twilio_wa", "ultramsg") with the channel's
// provider-settings object `config`. Answers 422 when a required setting is
// missing or the channel does not know the provider (no call is made), 200
// when the provider answered 200-399, else 502 with the HTTP status (0 when
// it could not be reached). `app_name` stands in for missing sender names.
TRouteAnswer SendViaProvider(TChannel channel, const std::string& provider, const Json& config,
                             const TOutgoingMessage& outgoing, const std::string& app_name);

}  // namespace apotrax::suite::messaging
