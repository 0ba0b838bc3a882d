#pragma once
// The one table of outside services. Code that calls an outside service takes
// its address from here, so tests, sandboxes and test rigs can point the same
// binary at other hosts.
//
// Every service has a built-in base address (a build setting: scheme, host and
// optional port). At run time the environment variable ZARVIK_ENDPOINTS, when
// set, names a JSON file whose object maps service names to base URLs, e.g.
//   {"mspace": "http://127.0.0.1:4001", "suite": "http://127.0.0.1:4002"}
// A mapped base replaces the built-in one; the path a caller appends is kept:
// ServiceUrl("mspace", "/smsapi/v2/sendtext") gives
// "http://127.0.0.1:4001/smsapi/v2/sendtext". Only http and https bases are
// taken; anything else in the file is reported on stderr and ignored.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace apotrax::suite {

// The service names, in table order: suite, cloud-backup, mspace, paystack,
// paypal, paypal-sandbox, africastalking, africastalking-sandbox, twilio,
// vonage, clicksend, resend, sendgrid, brevo, mailgun, postmark, meta_cloud,
// etims, etims-sandbox, etims-token, etims-token-sandbox (bases of the tax
// authority's invoice service may carry a path: ".../etims-api").
const std::vector<std::string>& ServiceNames();

// The base URL of a service without a trailing "/": the ZARVIK_ENDPOINTS
// mapping when there is one, else the built-in address. Throws
// std::invalid_argument for a name that is not in the table (a programming
// mistake, never input).
std::string ServiceBase(std::string_view service);
// ServiceBase(service) + path; path starts with "/" (or is empty).
std::string ServiceUrl(std::string_view service, std::string_view path);

// Base address of the maker's remote suite service: ZARVIK_API_BASE, trimmed
// and without one trailing "/" or "\", when set and not blank; else
// ServiceBase("suite"). Cloud-backup calls never use this; they use
// ServiceBase("cloud-backup").
std::string ApiBase();

// MSpace's send-text endpoint: ZARVIK_MSPACE_URL when set and not blank, else
// the settings' "mspaceEndpoint" when given and not blank (each trimmed and
// without one trailing "/" or "\"), else ServiceUrl("mspace", kMspaceSendPath).
inline constexpr const char* kMspaceSendPath = "/smsapi/v2/sendtext";
std::string MspaceEndpoint(const nlohmann::ordered_json* integration_settings);

}  // namespace apotrax::suite
