# Build settings of the suite shell, compiled into generated/zarvik_settings.h.
# The maker's own service defaults to an address under the reserved .example
# domain until a real one is configured; provider hosts default to each
# provider's public API host. At run time ZARVIK_ENDPOINTS can point any of
# them elsewhere (see suite/core/endpoints.h).
set(APOTRAX_SUITE_ORIGIN "https://suite.zarvik.example" CACHE STRING "Origin of the maker's remote suite service")
set(APOTRAX_CLOUD_BACKUP_ORIGIN "${APOTRAX_SUITE_ORIGIN}" CACHE STRING
    "Origin of the maker's cloud-backup service (never follows ZARVIK_API_BASE)")
set(APOTRAX_MACHINE_ID_LABEL "ZVK-MID-1|" CACHE STRING "Ten-character label ending in '|' mixed into the machine id")
# Backup files open only in installations built with the same three labels.
set(APOTRAX_BACKUP_KEY_LABEL "ZVKBKP-KEY1" CACHE STRING "Eleven-byte label that starts the backup key stretching")
set(APOTRAX_BACKUP_MAC_LABEL "ZVKBKP-MAC1" CACHE STRING "Eleven-byte label of the backup MAC key")
set(APOTRAX_BACKUP_GENERATOR_LABEL "ZVKBKP-RNG1" CACHE STRING "Eleven-character generator label of the backup format")
set(APOTRAX_VAULT_PROOF_LABEL "ZVK-VAULT-PROOF-V1|" CACHE STRING "Nineteen-character label of the cloud-backup vault proof")
set(APOTRAX_STAFF_PIN_LABEL "ZVK-STAFF-1|" CACHE STRING "Twelve-character label ending in '|' mixed into staff PIN hashes")

set(APOTRAX_VENDOR_COMPANY "ZarvikCode Technologies" CACHE STRING "Maker shown in the about object")
set(APOTRAX_VENDOR_HEADQUARTERS "Nairobi, Kenya" CACHE STRING "Maker's headquarters")
set(APOTRAX_VENDOR_WEBSITE "https://zarvik.example" CACHE STRING "Maker's website")
set(APOTRAX_VENDOR_ABOUT_URL "https://zarvik.example/about" CACHE STRING "Maker's about page")
set(APOTRAX_VENDOR_EMAIL "hello@zarvik.example" CACHE STRING "Maker's general mailbox")
set(APOTRAX_VENDOR_SUPPORT_EMAIL "support@zarvik.example" CACHE STRING "Maker's support mailbox")
set(APOTRAX_VENDOR_ENTERPRISE_EMAIL "enterprise@zarvik.example" CACHE STRING "Maker's enterprise mailbox")
set(APOTRAX_VENDOR_PHONE "+254 700 000 000" CACHE STRING "Maker's telephone")
set(APOTRAX_VENDOR_WHATSAPP "+254 700 000 000" CACHE STRING "Maker's WhatsApp number")
set(APOTRAX_VENDOR_WHATSAPP_URL "https://zarvik.example/whatsapp" CACHE STRING "Link that opens a chat with the maker")
set(APOTRAX_VENDOR_SITE_NAME "zarvik.example" CACHE STRING "Maker's site name in the update-check message")
set(APOTRAX_PROVIDER_REQUEST_EMAIL "providers@zarvik.example" CACHE STRING "Maker's mailbox for provider requests")
set(APOTRAX_PAYSTACK_PLACEHOLDER_EMAIL "customer@apotrax-pos.local" CACHE STRING
    "Customer address sent to Paystack when the customer gave none (Paystack requires one)")

set(APOTRAX_HOST_MSPACE "https://api.mspace.co.ke" CACHE STRING "MSpace bulk-SMS API")
set(APOTRAX_HOST_PAYSTACK "https://api.paystack.co" CACHE STRING "Paystack API")
set(APOTRAX_HOST_PAYPAL "https://api-m.paypal.com" CACHE STRING "PayPal live API")
set(APOTRAX_HOST_PAYPAL_SANDBOX "https://api-m.sandbox.paypal.com" CACHE STRING "PayPal sandbox API")
set(APOTRAX_HOST_AFRICASTALKING "https://api.africastalking.com" CACHE STRING "Africa's Talking live API")
set(APOTRAX_HOST_AFRICASTALKING_SANDBOX "https://api.sandbox.africastalking.com" CACHE STRING
    "Africa's Talking sandbox API")
set(APOTRAX_HOST_TWILIO "https://api.twilio.com" CACHE STRING "Twilio REST API")
set(APOTRAX_HOST_VONAGE "https://rest.nexmo.com" CACHE STRING "Vonage SMS API")
set(APOTRAX_HOST_CLICKSEND "https://rest.clicksend.com" CACHE STRING "ClickSend REST API")
set(APOTRAX_HOST_RESEND "https://api.resend.com" CACHE STRING "Resend API")
set(APOTRAX_HOST_SENDGRID "https://api.sendgrid.com" CACHE STRING "SendGrid API")
set(APOTRAX_HOST_BREVO "https://api.brevo.com" CACHE STRING "Brevo API")
set(APOTRAX_HOST_MAILGUN "https://api.mailgun.net" CACHE STRING "Mailgun API")
set(APOTRAX_HOST_POSTMARK "https://api.postmarkapp.com" CACHE STRING "Postmark API")
set(APOTRAX_HOST_META_CLOUD "https://graph.facebook.com" CACHE STRING "WhatsApp Cloud API (Graph API)")
set(APOTRAX_HOST_ETIMS "https://etims-api.kra.go.ke/etims-api" CACHE STRING "KRA eTIMS OSCU API")
set(APOTRAX_HOST_ETIMS_SANDBOX "https://etims-api-sbx.kra.go.ke/etims-api" CACHE STRING "KRA eTIMS OSCU sandbox API")
set(APOTRAX_HOST_ETIMS_TOKEN "https://api.kra.go.ke" CACHE STRING "KRA token service")
set(APOTRAX_HOST_ETIMS_TOKEN_SANDBOX "https://sbx.kra.go.ke" CACHE STRING "KRA token service (sandbox)")

string(LENGTH "${APOTRAX_MACHINE_ID_LABEL}" _label_length)
if(NOT _label_length EQUAL 10 OR NOT APOTRAX_MACHINE_ID_LABEL MATCHES "\\|$")
  message(FATAL_ERROR "APOTRAX_MACHINE_ID_LABEL must be ten characters ending in '|'")
endif()

foreach(_label APOTRAX_BACKUP_KEY_LABEL APOTRAX_BACKUP_MAC_LABEL APOTRAX_BACKUP_GENERATOR_LABEL)
  string(LENGTH "${${_label}}" _label_length)
  if(NOT _label_length EQUAL 11 OR NOT "${${_label}}" MATCHES "^[ -~]+$" OR "${${_label}}" MATCHES "[\\\"]")
    message(FATAL_ERROR "${_label} must be eleven printable ASCII characters without quotes or backslashes")
  endif()
endforeach()
string(LENGTH "${APOTRAX_VAULT_PROOF_LABEL}" _label_length)
if(NOT _label_length EQUAL 19 OR NOT "${APOTRAX_VAULT_PROOF_LABEL}" MATCHES "^[ -~]+$"
   OR "${APOTRAX_VAULT_PROOF_LABEL}" MATCHES "[\\\"]")
  message(FATAL_ERROR "APOTRAX_VAULT_PROOF_LABEL must be nineteen printable ASCII characters without quotes or backslashes")
endif()

string(LENGTH "${APOTRAX_STAFF_PIN_LABEL}" _label_length)
if(NOT _label_length EQUAL 12 OR NOT APOTRAX_STAFF_PIN_LABEL MATCHES "^[ -~]+\\|$" OR APOTRAX_STAFF_PIN_LABEL MATCHES "[\\\"]")
  message(FATAL_ERROR "APOTRAX_STAFF_PIN_LABEL must be twelve printable ASCII characters ending in '|', without quotes or backslashes")
endif()

configure_file(${CMAKE_SOURCE_DIR}/cmake/zarvik_settings.h.in ${CMAKE_BINARY_DIR}/generated/zarvik_settings.h @ONLY)
