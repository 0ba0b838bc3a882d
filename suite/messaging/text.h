#pragma once
// Text rules shared by the messaging providers and the payment gateways:
// Kenyan telephone numbers, XML escaping and the Basic authorisation line.
#include <string>
#include <string_view>

namespace apotrax::suite::messaging {

// The digits 0-9 of the text, in order; every other character is dropped.
std::string DigitsOnly(std::string_view text);

// A number in international form for Kenyan input: ten digits with a leading
// 0 give "+254" and the last nine; twelve digits starting "254" give "+" and
// the digits; nine digits starting 7 or 1 give "+254" and the digits; no
// digits give ""; anything else "+" and its digits.
std::string InternationalPhone(std::string_view text);

// "&", "<", ">", '"' and "'" replaced by their XML entities ("&" first, so
// nothing is escaped twice).
std::string XmlEscape(std::string_view text);

// "Authorization: Basic " and the Base64 text of "user:secret" on one line.
std::string BasicAuthorization(std::string_view user, std::string_view secret);

// At most `count` UTF-8 characters from the start of the text; a character is
// never cut in the middle.
std::string FirstCharacters(std::string_view text, std::size_t count);

}  // namespace apotrax::suite::messaging
