// The product screen's KRA mapping: what a product is registered as at the
// tax authority, with the choices the authority's code lists allow.
#include <algorithm>
#include <optional>
#include <string>

#include "base/text.h"
#include "store/etims.h"
#include "suite/core/data_files.h"
#include "suite/core/routes.h"
#include "suite/etims/etims_products.h"

namespace apotrax::suite::etims {
namespace {

// Code list classes of the authority: tax types, quantity units, packaging.
constexpr const char* kTaxTypeClass = "04";
constexpr const char* kQuantityUnitClass = "10";
constexpr const char* kPackagingClass = "17";

// A fallback row with the same three members TaxTypesJson gives for a fetched type, so the screen
// reads both sources alike. The rate is a percentage held as text.
struct TBuiltInTaxType {
  const char* code;
  const char* name;
  const char* rate;
};
// Used until the authority's tax type list has been fetched.
constexpr TBuiltInTaxType kTaxTypes[] = {{"A", "Exempt", "0"},
                                         {"B", "Standard 16%", "16"},
                                         {"C", "Zero-rated", "0"},
                                         {"D", "Non-VAT", "0"},
                                         {"E", "Reduced 8%", "8"}};

// The replace handler matters: product names and messages may hold bytes that are not valid UTF-8,
// and with the default handler dump() would throw instead of answering. Such bytes go out as the
// replacement character.
void Answer(const Json& body, int status, net::THttpResponse& response) {
  net::SendJSON(body.dump(-1, ' ', false, Json::error_handler_t::replace), status, response);
}

// Returns void so that a handler can leave early with "return Refuse(...)"; each check that fails
// ends the request this way.
void Refuse(const std::string& message, int status, net::THttpResponse& response) {
  Answer(Json{{"ok", false}, {"error", message}}, status, response);
}

// Reads an id from text: " 012 " gives 12, while "", "0", "-5", "+5" and "1.5" give nothing.
std::optional<std::int32_t> ProductIdOf(const std::string& text) {
  const std::string trimmed = base::Trim(text);
  // Nine digits at most keeps the value at or below 999999999, under the 32-bit limit of
  // 2147483647, so std::stoi below can neither overflow nor throw.
  if (trimmed.empty() || trimmed.size() > 9 ||
      !std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const int id = std::stoi(trimmed);
  if (id <= 0) return std::nullopt;
  return id;
}

// A member that is absent, not text or blank comes back as the same empty string, so SaveMapping
// needs one test for all three.
std::string TextMember(const Json& body, const char* key) {
  const auto found = body.find(key);
  return found != body.end() && found->is_string() ? base::Trim(found->get<std::string>()) : std::string();
}

// Lists the codes in use. There is no built-in fallback as for tax types: before a list is fetched
// the array is empty, and UnitProblem then judges a typed code by its form.
Json CodesJson(const std::vector<store::TEtimsCode>& codes) {
  Json out = Json::array();
  for (const store::TEtimsCode& code : codes)
    if (code.in_use) out.push_back({{"code", code.code}, {"name", code.name}});
  return out;
}

// Serves both handlers: GetMapping offers these types and SaveMapping checks the chosen one
// against them, so a change here alters what can be saved as well as what is shown.
Json TaxTypesJson(store::TApotraxDB& db) {
  Json out = Json::array();
  for (const store::TEtimsCode& code : store::LoadEtimsCodes(db, kTaxTypeClass))
    if (code.in_use) out.push_back({{"code", code.code}, {"name", code.name}, {"rate", code.user_defined1}});
  // Tests the filtered result, so the built-in types also step in when a list was fetched but none
  // of its entries is in use.
  if (out.empty())
    for (const TBuiltInTaxType& type : kTaxTypes)
      out.push_back({{"code", type.code}, {"name", type.name}, {"rate", type.rate}});
  return out;
}

// `saved` tells a stored mapping from a proposed default, which the product's own members do not
// show. `registered` is derived from whether a registration digest is present.
Json MappingJson(const store::TEtimsProduct& product, bool saved) {
  return {{"itemCode", product.item_code},
          {"itemClass", product.item_class},
          {"packagingUnit", product.packaging_unit},
          {"quantityUnit", product.quantity_unit},
          {"taxType", product.tax_type},
          {"saved", saved},
          {"registered", !product.registered_digest.empty()}};
}

// A unit code of the authority: its list when it has been fetched, else the
// form its codes have (1 to 5 capital letters or digits).
std::optional<std::string> UnitProblem(store::TApotraxDB& db, const char* list_class, const std::string& code,
                                       const char* what) {
  // No value means the code is acceptable; otherwise the text is the sentence shown to the user.
  // The code must already be upper case, since both the form test and the list comparison are
  // case-sensitive.
  if (code.empty()) return std::string("Choose the ") + what + ".";
  const auto codes = store::LoadEtimsCodes(db, list_class);
  // The unfiltered list decides which rule applies: one entry, even one no longer in use, is
  // enough to require a match in the list instead of a plausible form.
  if (codes.empty()) {
    const bool plain = code.size() <= 5 && std::all_of(code.begin(), code.end(), [](char c) {
                         return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
                       });
    if (!plain)
      return "The " + std::string(what) + " " + code + " is not a KRA code (1 to 5 capital letters or digits).";
    return std::nullopt;
  }
  // An entry that exists but is no longer in use is refused like an unknown one, in line with
  // CodesJson, which does not offer it.
  const bool known = std::any_of(codes.begin(), codes.end(),
                                 [&](const store::TEtimsCode& entry) { return entry.code == code && entry.in_use; });
  if (!known) return "The " + std::string(what) + " " + code + " is not in KRA's list.";
  return std::nullopt;
}

// Gives the mapping with every choice the screen needs in one answer. It stores nothing: a product
// without a mapping gets a default worked out for this answer, and that default is kept only once
// SaveMapping is called.
void GetMapping(store::TApotraxDB& db, const net::THttpRequest& request, net::THttpResponse& response) {
  const auto id = ProductIdOf(request.QueryParam("id"));
  if (!id) return Refuse("Give the product's id as a whole number, e.g. ?id=12.", 400, response);
  const auto product = store::LoadCatalogueItem(db, *id);
  if (!product) return Refuse("No product has the id " + std::to_string(*id) + ".", 404, response);
  const auto stored = store::LoadEtimsProduct(db, *id);
  // The default is derived from the catalogue item's unit label and tax mode, which is why the
  // product is loaded first.
  const store::TEtimsProduct mapping =
      stored ? *stored : DefaultEtimsProduct(db, *id, product->unit_label, product->tax_mode);
  Json answer = Json::object();
  answer["ok"] = true;
  answer["productId"] = *id;
  answer["productName"] = product->name;
  answer["mapping"] = MappingJson(mapping, stored.has_value());
  Json classes = Json::array();
  for (const store::TEtimsItemClass& item_class : store::LoadEtimsItemClasses(db))
    if (item_class.in_use)
      classes.push_back({{"code", item_class.code}, {"name", item_class.name}, {"taxType", item_class.tax_type}});
  answer["itemClasses"] = std::move(classes);
  answer["packagingUnits"] = CodesJson(store::LoadEtimsCodes(db, kPackagingClass));
  answer["quantityUnits"] = CodesJson(store::LoadEtimsCodes(db, kQuantityUnitClass));
  answer["taxTypes"] = TaxTypesJson(db);
  Answer(answer, 200, response);
}

// Every check comes before the one call that writes, so a refused request leaves the stored
// mapping untouched. Checks stop at the first problem, and the user sees one message at a time.
void SaveMapping(store::TApotraxDB& db, const net::THttpRequest& request, net::THttpResponse& response) {
  const Json body = ParseSuiteBody(request.body);
  if (!body.is_object() || body.empty()) return Refuse("Send the mapping as a JSON object.", 400, response);
  std::optional<std::int32_t> id;
  if (const auto found = body.find("productId"); found != body.end()) {
    // The id may come as a JSON integer or as text. The integer is read in 64 bits and
    // range-checked before narrowing: 4294967297 cast straight to 32 bits would become 1 and
    // address another product. A fractional number such as 12.5 leaves the id empty and is refused
    // below.
    if (found->is_number_integer()) {
      const auto value = found->get<std::int64_t>();
      if (value > 0 && value <= 999999999) id = static_cast<std::int32_t>(value);
    } else if (found->is_string()) {
      id = ProductIdOf(found->get<std::string>());
    }
  }
  if (!id) return Refuse("Give the product's id (productId) as a whole number.", 400, response);
  const auto product = store::LoadCatalogueItem(db, *id);
  if (!product) return Refuse("No product has the id " + std::to_string(*id) + ".", 404, response);

  // The item class is compared as typed, while the three codes after it are put in upper case, so
  // "bx" is checked and stored as "BX".
  const std::string item_class = TextMember(body, "itemClass");
  const std::string packaging = base::UpperAscii(TextMember(body, "packagingUnit"));
  const std::string quantity = base::UpperAscii(TextMember(body, "quantityUnit"));
  const std::string tax_type = base::UpperAscii(TextMember(body, "taxType"));

  // Must come before the digit test below, because std::all_of is true for an empty string and
  // would let a missing class through.
  if (item_class.empty()) return Refuse("Choose the item class KRA files this product under.", 400, response);
  // The same two-way rule as in UnitProblem: without a fetched list the form decides, with one the
  // class must be found and in use.
  if (store::LoadEtimsItemClasses(db).empty()) {
    const bool digits = item_class.size() <= 10 &&
                        std::all_of(item_class.begin(), item_class.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits)
      return Refuse("The item class " + item_class + " is not a KRA item class code (up to 10 digits).", 400, response);
  } else {
    const auto known = store::FindEtimsItemClass(db, item_class);
    if (!known || !known->in_use)
      return Refuse("The item class " + item_class + " is not in KRA's list of item classes.", 400, response);
  }
  if (auto problem = UnitProblem(db, kPackagingClass, packaging, "packaging unit"))
    return Refuse(*problem, 400, response);
  if (auto problem = UnitProblem(db, kQuantityUnitClass, quantity, "quantity unit"))
    return Refuse(*problem, 400, response);
  const Json tax_types = TaxTypesJson(db);
  // Two conditions must hold: the type is among those TaxTypesJson gives, and it is a single
  // letter from A to E. A fetched entry outside that range is not accepted.
  const bool tax_known = std::any_of(tax_types.begin(), tax_types.end(), [&](const Json& type) {
    return type.value("code", "") == tax_type && tax_type.size() == 1 && tax_type[0] >= 'A' && tax_type[0] <= 'E';
  });
  if (!tax_known)
    return Refuse("The tax type must be one of A (exempt), B (16% VAT), C (zero-rated), D (non-VAT) or E (8% VAT).",
                  400, response);

  // Starting from the stored mapping carries over what the request does not send, such as the item
  // code and the registration digest. A new product gets these from the default.
  const auto stored = store::LoadEtimsProduct(db, *id);
  store::TEtimsProduct mapping =
      stored ? *stored : DefaultEtimsProduct(db, *id, product->unit_label, product->tax_mode);
  // The item code stays as first given: KRA knows the item by it.
  mapping.item_class = item_class;
  mapping.packaging_unit = packaging;
  mapping.quantity_unit = quantity;
  mapping.tax_type = tax_type;
  store::SaveEtimsProduct(db, mapping);

  Json answer = Json::object();
  answer["ok"] = true;
  answer["productId"] = *id;
  answer["mapping"] = MappingJson(mapping, true);
  // Compares with the copy loaded before the save, over the four members this handler sets. A
  // first save counts as a change even when the values equal the default, since nothing was stored
  // before.
  const bool changed = !stored || stored->item_class != mapping.item_class ||
                       stored->packaging_unit != mapping.packaging_unit ||
                       stored->quantity_unit != mapping.quantity_unit || stored->tax_type != mapping.tax_type;
  answer["message"] = changed ? "Saved the KRA mapping of " + product->name +
                                    ". It is registered with KRA again before its next invoice."
                              : "Nothing changed in the KRA mapping of " + product->name + ".";
  Answer(answer, 200, response);
}

// The limit is sent along as shownAtMost, so a list of exactly 50 can be understood as possibly
// incomplete.
void GetWaiting(store::TApotraxDB& db, net::THttpResponse& response) {
  constexpr int kShown = 50;
  Json list = Json::array();
  for (const store::TEtimsWaitingSale& sale : store::WaitingEtimsSales(db, kShown))
    list.push_back({{"receiptNo", sale.receipt_no},
                    {"soldAt", sale.sold_at},
                    {"resultCode", sale.result_code},
                    {"message", sale.message},
                    {"attempts", sale.attempts},
                    {"lastAttemptAt", sale.last_attempt_at}});
  Answer(Json{{"ok", true}, {"shownAtMost", kShown}, {"waitingInvoices", std::move(list)}}, 200, response);
}

}  // namespace

// The handlers keep a reference to the database, which must therefore outlive the router. Both
// product routes share one path and differ by method and permission: reading needs kRead, saving
// needs kEdit.
void RegisterEtimsProductRoutes(net::TRouter& router, store::TApotraxDB& db) {
  router.Add(
      {"GET", "/api/zarvik/etims/product", net::TStage::kSuite, net::TLockPolicy::kPharmacy,
       [&db](const net::THttpRequest& request, net::THttpResponse& response) { GetMapping(db, request, response); },
       /*max_body_bytes=*/0, net::TPermission::kRead});
  router.Add(
      {"POST", "/api/zarvik/etims/product", net::TStage::kSuite, net::TLockPolicy::kPharmacy,
       [&db](const net::THttpRequest& request, net::THttpResponse& response) { SaveMapping(db, request, response); },
       /*max_body_bytes=*/0, net::TPermission::kEdit});
  router.Add({"GET", "/api/zarvik/etims/waiting", net::TStage::kSuite, net::TLockPolicy::kPharmacy,
              [&db](const net::THttpRequest&, net::THttpResponse& response) { GetWaiting(db, response); },
              /*max_body_bytes=*/0, net::TPermission::kRead});
}

}  // namespace apotrax::suite::etims
