/*
 * Files a pharmacy's sales, credit notes and stock movements with KRA's eTIMS service and keeps
 * the state of each in the store. Connect installs the device and stores its sealed key; RunPass
 * then takes outbox rows through SendNext, which files a row's document first and its stock
 * afterwards. Document and stock bodies are built and saved under the pharmacy lock before they
 * are sent, so a later attempt repeats them, while network calls run without that lock.
 * state_mutex_ guards the token, last error and back-off; pass_mutex_ keeps passes from
 * overlapping. A refused row ends the pass until Resend releases it.
 */
#include "suite/etims/etims.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/text.h"
#include "platform/clock.h"
#include "store/checkout.h"
#include "store/etims.h"
#include "store/settings.h"
#include "store/stock_moves.h"
#include "suite/backup/archive.h"
#include "suite/backup/secret.h"
#include "suite/core/endpoints.h"
#include "suite/core/integrations.h"
#include "suite/core/routes.h"
#include "suite/core/uzarvik.h"
#include "suite/etims/etims_products.h"
#include "suite/outbound/http_client.h"

namespace apotrax::suite::etims {
namespace {

constexpr const char* kDeviceKey = "etimsDevice";
// Holds the last outbox id at the time of the first connection; SendNext looks for work from
// there, and while it is empty nothing is sent.
constexpr const char* kMetaFirstOutbox = "first_outbox_id";
// When the lists were last saved, compared by calendar day. The key below it holds when that
// refresh began and goes out as lastReqDt next time.
constexpr const char* kMetaCodesAt = "codes_refreshed_at";
constexpr const char* kMetaLastRequest = "codes_last_request";
// Goes out as lastReqDt while no earlier request time is stored, so that the first refresh asks
// from far back.
constexpr const char* kFullLoadSince = "20180101000000";
constexpr const char* kRegistrar = "apotrax";
constexpr const char* kRegistrarName = "ApotraxPOS till";
// Item class used until the pharmacist picks another for a product: the
// medicines class of the authority's list when it names one.
constexpr const char* kFallbackItemClass = "5110000000";

// Reads a field as text whatever its JSON type: missing and null give an empty string, the number
// 42 gives "42". A null `object` works too, because find on a non-object gives end(); Status
// relies on this when no device is stored.
std::string Str(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return {};
  if (found->is_string()) return found->get<std::string>();
  return found->dump();
}

// At most `max` bytes, never cutting a UTF-8 character.
std::string Cut(const std::string& text, std::size_t max) {
  if (text.size() <= max) return text;
  // Steps back while the first byte to be dropped is a continuation byte. Cutting "aé" (three
  // bytes) to two finds the second byte of "é" at index 2, moves to 1 and returns "a".
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Amounts are added in whole cents and become decimals only here, when they are written into a
// request, so the rounding of doubles cannot pile up in the totals.
Json Money(std::int64_t cents) {
  return static_cast<double>(cents) / 100.0;
}

// The result is compared with digests kept in the store. A change to this calculation, or to the
// layout of the registration body, makes the stored ones stop matching, and the items are
// registered again when they are next used.
std::string Digest(const std::string& text) {
  // FNV-1a is enough to notice a changed registration; it guards nothing.
  std::uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(hash));
  return out;
}

std::string NowCompact() {
  return CompactTime(platform::NowIsoSeconds());
}

// A packaging and quantity unit from the product's unit label.
std::pair<std::string, std::string> UnitsOf(const std::string& unit_label) {
  // The first match wins, so a label naming both a bottle and a box counts as a bottle. A label
  // without a known word, the empty one included, falls to the last line.
  const std::string unit = base::LowerAscii(unit_label);
  if (unit.find("bottle") != std::string::npos) return {"BQ", "U"};
  if (unit.find("tube") != std::string::npos) return {"NT", "TU"};
  if (unit.find("box") != std::string::npos) return {"CT", "BX"};
  if (unit.find("pack") != std::string::npos || unit.find("strip") != std::string::npos) return {"NT", "PA"};
  return {"NT", "U"};
}

// The rule the interface gives: country, product type, packaging unit,
// quantity unit (padded to two with "X") and a 7-digit running number; the
// product's own id is that number, so the code never changes.
std::string ItemCodeOf(std::int32_t product_id, const std::string& packaging, const std::string& quantity) {
  // Product 42 with units NT and U gives KE2NTXU0000042; with NT and TU it gives KE2NTTU0000042.
  // The digit after KE is the same product type that PrepareItem sends as itemTyCd.
  const std::string unit = quantity.size() == 1 ? "X" + quantity : quantity;
  return base::Format("KE2%s%s%07d", packaging.c_str(), unit.c_str(), static_cast<int>(product_id));
}

}  // namespace

// ---------------------------------------------------------------- rules

std::int64_t InclusiveTaxCents(std::int64_t amount_cents, std::int64_t rate_percent) {
  // A zero rate means no tax; the early return also keeps the divisor below above 100.
  if (rate_percent <= 0) return 0;
  // The tax inside an inclusive price is amount * rate / (100 + rate), worked out in integers. For
  // 1000 cents at 16 percent: numerator 16000, divisor 116, (32000 + 116) / 232 = 138 cents.
  // Doubling both sides lets half a cent be added without fractions; -1000 gives -138.
  const std::int64_t divisor = 100 + rate_percent;
  const std::int64_t numerator = amount_cents * rate_percent;
  // Half up for positive amounts; a negative amount mirrors a positive one.
  if (numerator >= 0) return (2 * numerator + divisor) / (2 * divisor);
  return -((2 * -numerator + divisor) / (2 * divisor));
}

// Rounds to the nearest cent instead of truncating: 19.99 * 100 lies just below 1999 in a double
// and would otherwise lose a cent.
std::int64_t ToCents(double kes) {
  return std::llround(kes * 100.0);
}

// Case and outer spaces do not matter. Anything but VAT16, an empty mode included, becomes type A.
std::string TaxTypeOfMode(const std::string& tax_mode) {
  return base::UpperAscii(base::Trim(tax_mode)) == "VAT16" ? "B" : "A";
}

// Matches on parts of the name, and the order decides mixed ones: "Credit card" is tested for CARD
// before CREDIT and gives 05, and a mode that names cash beside another means gives 01. Unknown
// and empty modes give 07.
std::string PaymentTypeOf(const std::string& payment_mode) {
  const std::string mode = base::UpperAscii(payment_mode);
  if (mode.find("CASH") != std::string::npos) return "01";
  if (mode.find("PESA") != std::string::npos || mode.find("MOBILE") != std::string::npos ||
      mode.find("AIRTEL") != std::string::npos)
    return "06";
  if (mode.find("CARD") != std::string::npos) return "05";
  if (mode.find("INSUR") != std::string::npos || mode.find("SHA") != std::string::npos ||
      mode.find("CREDIT") != std::string::npos || mode.find("NHIF") != std::string::npos)
    return "02";
  if (mode.find("CHEQUE") != std::string::npos || mode.find("BANK") != std::string::npos) return "04";
  return "07";
}

// Keeps the digits and makes them exactly 14, padding with zeros or cutting: "2025-03-04" becomes
// 20250304000000, and fractions of a second drop off. An empty input gives 14 zeros, so callers
// that need "no time" must test for it themselves.
std::string CompactTime(const std::string& iso_time) {
  std::string digits;
  for (char c : iso_time)
    if (c >= '0' && c <= '9') digits += c;
  digits.resize(14, '0');
  return digits;
}

std::string VerificationUrl(const std::string& environment, const std::string& tin, const std::string& branch,
                            const std::string& receipt_signature) {
  // Any environment other than "production" leads to the sandbox host. PIN, branch and signature
  // are joined without separators and encoded as one value.
  const std::string host = environment == "production" ? "https://etims.kra.go.ke" : "https://etims-sbx.kra.go.ke";
  return host + "/common/link/etims/receipt/indexEtimsReceiptData?Data=" + UrlEncode(tin + branch + receipt_signature);
}

// Builds the whole invoice body from the arguments, without touching the store. The same body
// serves for credit notes, where BuildCreditNoteRequest overwrites the fields that differ.
Json BuildSaleRequest(const store::TSaleReceiptRecord& sale, const std::vector<TInvoiceItem>& items,
                      const std::map<std::string, std::int64_t>& rates, const TInvoiceSeller& seller) {
  // A tax type without a known rate counts as zero percent.
  const auto rate_of = [&](const std::string& letter) {
    const auto found = rates.find(letter);
    return found == rates.end() ? std::int64_t{0} : found->second;
  };
  std::map<std::string, std::int64_t> taxable, tax;
  std::int64_t total_taxable = 0, total_tax = 0;
  Json lines = Json::array();
  int seq = 0;
  for (const TInvoiceItem& item : items) {
    // Prices include VAT: the line's taxable amount is what the customer
    // paid for it, and its tax is the part of it the rate stands for.
    const std::int64_t supply = item.price_cents * item.qty;
    // Tax is rounded per line and the totals add the rounded values, so the lines and the totals
    // agree. Three lines of 100 cents at 16 percent carry 14 cents each, 42 in total, while 300
    // cents taxed at once would give 41.
    const std::int64_t line_tax = InclusiveTaxCents(supply, rate_of(item.tax_type));
    taxable[item.tax_type] += supply;
    tax[item.tax_type] += line_tax;
    total_taxable += supply;
    total_tax += line_tax;
    Json line = Json::object();
    line["itemSeq"] = ++seq;
    line["itemCd"] = item.item_code;
    line["itemClsCd"] = item.item_class;
    line["itemNm"] = Cut(item.name, 200);
    line["pkgUnitCd"] = item.packaging_unit;
    line["pkg"] = item.qty;
    line["qtyUnitCd"] = item.quantity_unit;
    line["qty"] = item.qty;
    line["prc"] = Money(item.price_cents);
    line["splyAmt"] = Money(supply);
    line["dcRt"] = 0;
    line["dcAmt"] = 0;
    line["taxTyCd"] = item.tax_type;
    line["taxblAmt"] = Money(supply);
    line["taxAmt"] = Money(line_tax);
    line["totAmt"] = Money(supply);
    lines.push_back(std::move(line));
  }
  const std::string confirmed = CompactTime(sale.created_at);
  Json body = Json::object();
  body["trdInvcNo"] = Cut(sale.receipt_no, 50);
  // A starting value: SendSale and BuildCreditNoteRequest both replace it with the number drawn
  // from the store's invoice sequence.
  body["invcNo"] = static_cast<std::int64_t>(sale.sale_id);
  body["orgInvcNo"] = 0;
  body["custTin"] = nullptr;
  body["custNm"] = sale.client_name.empty() ? Json(nullptr) : Json(Cut(sale.client_name, 60));
  body["salesTyCd"] = "N";
  body["rcptTyCd"] = "S";
  body["pmtTyCd"] = PaymentTypeOf(sale.payment_mode);
  body["salesSttsCd"] = "02";
  body["cfmDt"] = confirmed;
  body["salesDt"] = confirmed.substr(0, 8);
  body["stockRlsDt"] = confirmed;
  body["cnclReqDt"] = nullptr;
  body["cnclDt"] = nullptr;
  body["rfdDt"] = nullptr;
  body["rfdRsnCd"] = nullptr;
  body["totItemCnt"] = static_cast<std::int64_t>(items.size());
  // Indexing the map creates a zero for a letter that no line used, so the five fields of each
  // kind are present in the body in any case.
  for (const std::string letter : {"A", "B", "C", "D", "E"}) body["taxblAmt" + letter] = Money(taxable[letter]);
  for (const std::string letter : {"A", "B", "C", "D", "E"}) body["taxRt" + letter] = rate_of(letter);
  for (const std::string letter : {"A", "B", "C", "D", "E"}) body["taxAmt" + letter] = Money(tax[letter]);
  body["totTaxblAmt"] = Money(total_taxable);
  body["totTaxAmt"] = Money(total_tax);
  // Prices include VAT, so the amount to pay equals the taxable total; adding the tax here would
  // count it twice.
  body["totAmt"] = Money(total_taxable);
  body["prchrAcptcYn"] = "N";
  body["remark"] = sale.notes.empty() ? Json(nullptr) : Json(Cut(sale.notes, 400));
  body["regrId"] = kRegistrar;
  body["regrNm"] = kRegistrarName;
  body["modrId"] = kRegistrar;
  body["modrNm"] = kRegistrarName;
  Json receipt = Json::object();
  receipt["custTin"] = nullptr;
  receipt["custMblNo"] = sale.client_phone.empty() ? Json(nullptr) : Json(Cut(sale.client_phone, 20));
  receipt["rptNo"] = nullptr;
  receipt["rcptPbctDt"] = confirmed;
  receipt["trdeNm"] = Cut(seller.trade_name, 20);
  receipt["adrs"] = Cut(seller.address, 200);
  receipt["topMsg"] = Cut(seller.trade_name, 20);
  receipt["btmMsg"] = Cut(seller.footer, 20);
  receipt["prchrAcptcYn"] = "N";
  body["receipt"] = std::move(receipt);
  body["itemList"] = std::move(lines);
  return body;
}

namespace {

using TRegistrations = TItemRegistrations;

// What every document of a pass needs: the tax rates, the class a new item
// gets, and the seller's lines for the receipt block.
struct TItemContext {
  // Rates used until the fetched code list names others; LoadItemContext overwrites them letter by
  // letter.
  std::map<std::string, std::int64_t> rates = {{"A", 0}, {"B", 16}, {"C", 0}, {"D", 0}, {"E", 8}};
  std::string item_class = kFallbackItemClass;
  TInvoiceSeller seller;
};

// Reads the store, so the caller holds the pharmacy lock. It is loaded afresh for each row, which
// lets changed rates, classes or shop details reach the next document without a restart.
TItemContext LoadItemContext(store::TApotraxDB& db) {
  TItemContext out;
  for (const store::TEtimsCode& code : store::LoadEtimsCodes(db, "04")) {
    const std::string rate = base::Trim(code.user_defined1);
    // A rate with other characters than digits and dots is passed over and the earlier value
    // stays. "16.00" becomes 16; rates are whole percents here.
    if (!rate.empty() &&
        std::all_of(rate.begin(), rate.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; }))
      out.rates[code.code] = std::llround(std::stod(rate));
  }
  // The first class in use whose name contains "medic" or "pharma" wins; without one the fallback
  // class stays. DefaultEtimsProduct makes the same choice.
  for (const store::TEtimsItemClass& known : store::LoadEtimsItemClasses(db)) {
    const std::string name = base::LowerAscii(known.name);
    if (known.in_use && (name.find("medic") != std::string::npos || name.find("pharma") != std::string::npos)) {
      out.item_class = known.code;
      break;
    }
  }
  store::TPharmacySettings outlet;
  store::LoadSettings(db, outlet);
  out.seller = {outlet.outlet_name, outlet.address_line, outlet.receipt_footer};
  return out;
}

// The product as a registered item (its mapping made on first use), adding
// its registration to `registrations` when the authority does not hold the
// data as they are now.
store::TEtimsProduct PrepareItem(store::TApotraxDB& db, const TItemContext& context, std::int32_t product_id,
                                 const std::string& name, const std::string& unit_label, double price_kes,
                                 const std::string& tax_mode, TRegistrations& registrations) {
  // A product on several lines of one document is prepared once; a second entry would register the
  // same item twice.
  for (const auto& [known, body] : registrations)
    if (known.product_id == product_id) return known;
  // Needs the pharmacy lock, as it may write the new mapping. The catalogue's values go before the
  // ones passed in, which describe the line as it was sold and serve when the product has left the
  // catalogue.
  auto product = store::LoadEtimsProduct(db, product_id);
  const auto catalogue = store::LoadCatalogueItem(db, product_id);
  if (!product) {
    const auto units = UnitsOf(catalogue ? catalogue->unit_label : unit_label);
    product = store::TEtimsProduct{product_id,
                                   ItemCodeOf(product_id, units.first, units.second),
                                   context.item_class,
                                   units.first,
                                   units.second,
                                   TaxTypeOfMode(catalogue ? catalogue->tax_mode : tax_mode),
                                   "",
                                   std::nullopt};
    // Saved at once, before any registration, so that the item code and units stay the same even
    // if the send fails. The empty digest makes the comparison at the end treat the item as not
    // registered.
    store::SaveEtimsProduct(db, *product);
  }
  Json registration = Json::object();
  registration["itemCd"] = product->item_code;
  registration["itemClsCd"] = product->item_class;
  registration["itemTyCd"] = "2";
  registration["itemNm"] = Cut(catalogue ? catalogue->name : name, 200);
  registration["itemStdNm"] =
      catalogue && !catalogue->generic_name.empty() ? Json(Cut(catalogue->generic_name, 200)) : Json(nullptr);
  registration["orgnNatCd"] = "KE";
  registration["pkgUnitCd"] = product->packaging_unit;
  registration["qtyUnitCd"] = product->quantity_unit;
  registration["taxTyCd"] = product->tax_type;
  registration["btchNo"] = nullptr;
  registration["bcd"] = catalogue ? Json(Cut(catalogue->sku, 20)) : Json(nullptr);
  registration["dftPrc"] = Money(ToCents(catalogue ? catalogue->sell_price_kes : price_kes));
  registration["addInfo"] = nullptr;
  registration["sftyQty"] = nullptr;
  registration["isrcAplcbYn"] = "N";
  registration["useYn"] = "Y";
  registration["regrId"] = kRegistrar;
  registration["regrNm"] = kRegistrarName;
  registration["modrId"] = kRegistrar;
  registration["modrNm"] = kRegistrarName;
  // A changed name, price, class, unit or tax type alters the body and so its digest. The new
  // digest is stored by RegisterItems after KRA has accepted the item, so an interrupted
  // registration is tried again.
  if (product->registered_digest != Digest(registration.dump())) registrations.emplace_back(*product, registration);
  return *product;
}

// The expiry of the first batch in a sold line's summary "B1 (Exp 2027-01-31) x3, ...".
std::string FirstExpiryOf(const std::string& batches_used) {
  // "(Exp " has five characters, so the date starts five places on and takes ten: the example
  // gives 2027-01-31. Further batches in the summary are ignored; a summary without the mark gives
  // an empty string.
  const std::size_t at = batches_used.find("(Exp ");
  return at == std::string::npos ? std::string() : batches_used.substr(at + 5, 10);
}

// yyyymmdd of a stored date, or null when it is not one.
Json CompactDate(const std::string& iso_date) {
  // CompactTime pads short input with zeros, so an empty date would come out as 00000000; the
  // checks on the year and the length turn it into null.
  const std::string digits = CompactTime(iso_date).substr(0, 8);
  return digits.substr(0, 4) == "0000" || iso_date.size() < 10 ? Json(nullptr) : Json(digits);
}

}  // namespace

// Searches the free-text reason for parts of words, and the first group that matches decides:
// "Expired, wrong item" gives 04, because expiry is tested before the wrong item. A new word
// belongs in the group whose place in this order suits it.
std::string RefundReasonCode(const std::string& reason) {
  const std::string text = base::LowerAscii(reason);
  const auto has = [&](std::initializer_list<const char*> words) {
    return std::any_of(words.begin(), words.end(), [&](const char* w) { return text.find(w) != std::string::npos; });
  };
  if (has({"damage", "broken", "leak"})) return "03";
  if (has({"expire", "waste", "spoil"})) return "04";
  if (has({"missing", "short"})) return "01";
  if (has({"wrong price", "overcharg", "wrong amount", "price"})) return "09";
  if (has({"wrong quantity", "too many", "quantity"})) return "10";
  if (has({"wrong item", "wrong drug", "wrong medicine", "wrong product", "substitut"})) return "11";
  if (has({"wrong tax", "vat"})) return "12";
  return "06";  // a refund: the customer brought it back (reaction, not needed, changed mind)
}

// For the four named kinds the kind alone decides. For the rest the sign does: an increase is 06
// and a decrease 16, except that a decrease from a disposal is 15.
std::string StockTypeOf(const std::string& kind, const std::string& adjustment_source, std::int64_t qty_change) {
  if (kind == "SALE") return "11";
  if (kind == "CREDIT_NOTE") return "03";
  if (kind == "BATCH_RECEIVED") return "02";
  if (kind == "SUPPLIER_RETURN") return "12";
  if (adjustment_source == "DISPOSAL" && qty_change < 0) return "15";
  return qty_change > 0 ? "06" : "16";
}

// Amounts and quantities stay positive as on a sale; the receipt type R and the original invoice
// number make it a credit. The refund time is the credit note's own confirmation time.
Json BuildCreditNoteRequest(const store::TSaleReceiptRecord& credit_note, const std::vector<TInvoiceItem>& items,
                            const std::map<std::string, std::int64_t>& rates, const TInvoiceSeller& seller,
                            std::int64_t invoice_no, std::int64_t original_invoice_no, const std::string& reason_code) {
  Json body = BuildSaleRequest(credit_note, items, rates, seller);
  body["invcNo"] = invoice_no;
  body["orgInvcNo"] = original_invoice_no;
  body["rcptTyCd"] = "R";
  body["rfdDt"] = body["cfmDt"];
  body["rfdRsnCd"] = reason_code;
  return body;
}

// Expects positive quantities, as SendStock passes them: the direction of the movement lies in
// `type`, not in a sign. `sar_no` has to come from the running number SendStock keeps, since KRA's
// duplicate answer is matched on it.
Json BuildStockRequest(std::int64_t sar_no, const std::string& type, const std::string& occurred_on,
                       const std::vector<TStockLine>& lines, const std::map<std::string, std::int64_t>& rates,
                       const std::string& remark) {
  const auto rate_of = [&](const std::string& letter) {
    const auto found = rates.find(letter);
    return found == rates.end() ? std::int64_t{0} : found->second;
  };
  Json items = Json::array();
  std::int64_t total = 0, total_tax = 0;
  int seq = 0;
  for (const TStockLine& line : lines) {
    const TInvoiceItem& item = line.item;
    // Values as on an invoice: the price includes VAT, the tax is its part.
    const std::int64_t supply = item.price_cents * item.qty;
    const std::int64_t tax = InclusiveTaxCents(supply, rate_of(item.tax_type));
    total += supply;
    total_tax += tax;
    Json out = Json::object();
    out["itemSeq"] = ++seq;
    out["itemCd"] = item.item_code;
    out["itemClsCd"] = item.item_class;
    out["itemNm"] = Cut(item.name, 200);
    out["bcd"] = nullptr;
    out["pkgUnitCd"] = item.packaging_unit;
    out["pkg"] = item.qty;
    out["qtyUnitCd"] = item.quantity_unit;
    out["qty"] = item.qty;
    // Opening stock comes without an expiry, and then null is sent.
    out["itemExprDt"] = CompactDate(line.expiry_date);
    out["prc"] = Money(item.price_cents);
    out["splyAmt"] = Money(supply);
    out["totDcAmt"] = 0;
    out["taxblAmt"] = Money(supply);
    out["taxTyCd"] = item.tax_type;
    out["taxAmt"] = Money(tax);
    out["totAmt"] = Money(supply);
    items.push_back(std::move(out));
  }
  Json body = Json::object();
  body["sarNo"] = sar_no;
  body["orgSarNo"] = 0;
  body["regTyCd"] = "A";
  body["custTin"] = nullptr;
  body["custNm"] = nullptr;
  body["custBhfId"] = nullptr;
  body["sarTyCd"] = type;
  // The request wants the day alone, so the time of the row is cut off after eight digits.
  body["ocrnDt"] = CompactTime(occurred_on).substr(0, 8);
  body["totItemCnt"] = static_cast<std::int64_t>(lines.size());
  body["totTaxblAmt"] = Money(total);
  body["totTaxAmt"] = Money(total_tax);
  body["totAmt"] = Money(total);
  body["remark"] = remark.empty() ? Json(nullptr) : Json(Cut(remark, 400));
  body["regrId"] = kRegistrar;
  body["regrNm"] = kRegistrarName;
  body["modrId"] = kRegistrar;
  body["modrNm"] = kRegistrarName;
  body["itemList"] = std::move(items);
  return body;
}

// ---------------------------------------------------------------- service

struct TEtimsService::TSettings {
  bool enabled = false;
  std::string environment = "sandbox";
  std::string pin, branch, serial, key, secret;
  Json device;  // unsealed device data; null when not connected
  // The device data belong to one PIN, branch and serial. Editing any of the three in the settings
  // makes the till count as not connected, and RunPass sends nothing until Connect has run for the
  // new values or the old ones are back.
  bool Connected() const {
    return device.is_object() && Str(device, "tin") == pin && Str(device, "bhfId") == branch &&
           Str(device, "dvcSrlNo") == serial && !Str(device, "cmcKey").empty();
  }
  // Token and data calls have separate service names, each with a sandbox twin; ServiceUrl turns
  // the name into an address.
  std::string Service(bool token) const {
    const bool production = environment == "production";
    if (token) return production ? "etims-token" : "etims-token-sandbox";
    return production ? "etims" : "etims-sandbox";
  }
};

// Separates "no usable answer" from "an answer with a result code". While `reached` is false,
// `code` is empty and `message` tells what went wrong.
struct TEtimsService::TCallResult {
  bool reached = false;  // an answer in the service's format arrived
  int http_status = 0;
  std::string code;     // resultCd
  std::string message;  // resultMsg, or what went wrong on the way
  Json data;
};

// The manager, store and lock are kept as references, so they have to outlive the service. The
// lock is the caller's own mutex: other code that holds it shuts out the store access here as
// well.
TEtimsService::TEtimsService(TZarvikManager& manager, store::TApotraxDB& store, std::mutex& pharmacy_lock,
                             TEtimsOptions options)
    : manager_(manager), store_(store), pharmacy_lock_(pharmacy_lock), options_(options) {}

// Reads the settings anew on each call, so a pass or request sees the latest edit and then works
// on its own copy. Text fields are trimmed, and the PIN is put in upper case so that the
// comparison in Connected is not upset by typing.
TEtimsService::TSettings TEtimsService::ReadSettings() {
  const Json stored = LoadIntegrations(manager_);
  TSettings out;
  const auto flag = stored.find("etimsEnabled");
  // Sending needs a stored boolean true; a missing flag or the text "true" leaves it off.
  out.enabled = flag != stored.end() && flag->is_boolean() && flag->get<bool>();
  // Any value but "production" means the sandbox, so a missing or misspelt setting files nothing
  // for real.
  out.environment = Str(stored, "etimsEnvironment") == "production" ? "production" : "sandbox";
  out.pin = base::UpperAscii(base::Trim(Str(stored, "etimsPin")));
  out.branch = base::Trim(Str(stored, "etimsBranchId"));
  if (out.branch.empty()) out.branch = "00";
  out.serial = base::Trim(Str(stored, "etimsDeviceSerial"));
  out.key = base::Trim(Str(stored, "etimsConsumerKey"));
  out.secret = base::Trim(Str(stored, "etimsConsumerSecret"));
  const std::string sealed = Str(stored, kDeviceKey);
  if (!sealed.empty()) {
    // Data that do not unseal to a JSON object leave `device` null, which Connected reads as not
    // connected.
    const Json device = ParseJsonText(backup::UnsealSecret(sealed, manager_.BaseFolder()));
    if (device.is_object()) out.device = device;
  }
  return out;
}

// Returns the cached token, or fetches one when it is missing, expired or `renew` is set. Throws
// when none is given, so callers need a catch: Connect and RefreshCodes have their own, and the
// sending path relies on the one in RunPass.
std::string TEtimsService::Token(const TSettings& settings, bool renew) {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    // The mutex is released before the request below, so a slow token service does not block
    // Status, which needs the same mutex.
    if (!renew && !token_.empty() && std::chrono::steady_clock::now() < token_expires_) return token_;
  }
  TOutboundRequest request;
  request.method = "GET";
  request.url = ServiceUrl(settings.Service(true), "/v1/token/generate?grant_type=client_credentials");
  request.accept = "application/json";
  request.extra_headers.push_back("Authorization: Basic " + backup::Base64Encode(settings.key + ":" + settings.secret));
  TTransferLimits limits;
  limits.total = options_.call_limit;
  limits.max_answer_bytes = 1 << 20;
  const TOutboundResult result = HttpRequest(request, limits);
  const Json answer = ParseJsonText(result.response_body);
  const std::string token = answer.is_object() ? Str(answer, "access_token") : "";
  if (!result.ok || token.empty()) {
    std::string why = answer.is_object() ? Str(answer, "errorMessage") : "";
    // When the transfer itself failed, the result's body carries the reason; otherwise the HTTP
    // status has to do.
    if (why.empty()) why = result.ok ? "HTTP " + std::to_string(result.http_status) : result.response_body;
    throw std::runtime_error("KRA did not give an access token (" + why +
                             "). Check the consumer key and secret from the KRA developer portal.");
  }
  long long seconds = 3600;
  const std::string expires = answer.is_object() ? Str(answer, "expires_in") : "";
  // A missing or non-numeric lifetime leaves the hour set above. Cutting to nine digits keeps
  // stoll from overflowing.
  if (!expires.empty() && std::all_of(expires.begin(), expires.end(), [](char c) { return c >= '0' && c <= '9'; }))
    seconds = std::stoll(expires.substr(0, 9));
  std::lock_guard<std::mutex> lock(state_mutex_);
  token_ = token;
  // Expires a minute early, so a token does not run out on its way: 3600 seconds are used for
  // 3540. Very short lifetimes still give 30 seconds, which avoids a new token for each call.
  token_expires_ = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(seconds - 60, 30LL));
  return token_;
}

// Posts one body and sorts the answer into a TCallResult. Network faults and odd answers come back
// as `reached` = false, while a failure to get a token is thrown. It blocks for up to the call
// limit, so callers hold no pharmacy lock.
TEtimsService::TCallResult TEtimsService::Call(const TSettings& settings, const std::string& path, const Json& body,
                                               bool device_headers) {
  TCallResult out;
  for (int attempt = 0; attempt < 2; ++attempt) {
    TOutboundRequest request;
    request.method = "POST";
    request.url = ServiceUrl(settings.Service(false), path);
    // With the replace handler, invalid UTF-8 in a name becomes a replacement character; the
    // default would throw and stop the document.
    request.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    request.content_type = "application/json";
    request.accept = "application/json";
    // The second attempt forces a new token, as the first one showed that the cached token no
    // longer works.
    request.extra_headers.push_back("Authorization: Bearer " + Token(settings, attempt > 0));
    request.extra_headers.push_back("tin: " + settings.pin);
    request.extra_headers.push_back("bhfId: " + settings.branch);
    // The installing call goes without this header, because its answer is what brings the key.
    if (device_headers) request.extra_headers.push_back("cmcKey: " + Str(settings.device, "cmcKey"));
    TTransferLimits limits;
    limits.total = options_.call_limit;
    limits.max_answer_bytes = 16 << 20;
    const TOutboundResult result = HttpRequest(request, limits);
    out = TCallResult{};
    out.http_status = result.http_status;
    if (!result.ok) {
      out.message = "KRA could not be reached (" + result.response_body + ").";
      return out;
    }
    const Json answer = ParseJsonText(result.response_body);
    // The gateway in front of the service reports token trouble as a "fault" object instead of a
    // result code, so its text is searched as well as the HTTP status.
    const std::string fault = answer.is_object() && answer.contains("fault") ? answer["fault"].dump() : "";
    const std::string fault_lower = base::LowerAscii(fault);
    if (attempt == 0 && (result.http_status == 401 || fault_lower.find("expired") != std::string::npos ||
                         fault_lower.find("invalid token") != std::string::npos))
      continue;  // the token ran out: renew it once and send again
    // An answer without a result code, such as an HTML error page, says nothing about whether the
    // request was filed. It stays `reached` = false and Retryable lets it be sent again.
    if (!answer.is_object() || !answer.contains("resultCd")) {
      out.message = "KRA answered HTTP " + std::to_string(result.http_status) + " without a result.";
      return out;
    }
    out.reached = true;
    out.code = Str(answer, "resultCd");
    out.message = Str(answer, "resultMsg");
    out.data = answer.contains("data") ? answer["data"] : Json(nullptr);
    return out;
  }
  return out;
}

// Checks the settings, installs the device, stores its data and fetches the code lists. Expected
// failures come back as an answer with ok = false and a sentence for the user instead of an
// exception.
Json TEtimsService::Connect() {
  const auto failure = [](const std::string& text) { return Json{{"ok", false}, {"error", text}}; };
  TSettings settings = ReadSettings();
  if (settings.pin.size() != 11) return failure("Enter the pharmacy's 11-character KRA PIN first.");
  if (settings.branch.size() != 2) return failure("The branch id is two digits (00 for the head office).");
  if (settings.serial.empty()) return failure("Enter the device serial number KRA approved on the eTIMS portal.");
  if (settings.key.empty() || settings.secret.empty())
    return failure("Enter the consumer key and secret from the KRA developer portal.");
  TCallResult result;
  try {
    // Forces a new token so that the key and secret just entered are tested; a cached token would
    // hide a typing error.
    Token(settings, true);
    result = Call(settings, "/selectInitOsdcInfo",
                  {{"tin", settings.pin}, {"bhfId", settings.branch}, {"dvcSrlNo", settings.serial}}, false);
  } catch (const std::exception& error) {
    return failure(error.what());
  }
  if (!result.reached) return failure(result.message);
  if (result.code == "902") {
    // The communication key comes with the installing answer, so an installed device is usable
    // here only if this till already stores the key for the same PIN, branch and serial.
    if (settings.Connected()) {
      RefreshCodes(settings, true);
      return Json{{"ok", true},
                  {"message", "KRA says this device is already installed; the stored communication key is kept."},
                  {"taxpayerName", Str(settings.device, "taxprNm")},
                  {"branchName", Str(settings.device, "bhfNm")},
                  {"deviceId", Str(settings.device, "dvcId")},
                  {"controlUnitId", Str(settings.device, "sdcId")}};
    }
    return failure(
        "KRA says this device is already installed, but this till holds no communication key for it. "
        "Ask KRA to reset the device, or connect from the till that installed it. (" +
        result.message + ")");
  }
  if (result.code == "901")
    return failure(
        "KRA does not know this device serial for this PIN and branch: check all three against the "
        "eTIMS portal. (" +
        result.message + ")");
  if (result.code != "000")
    return failure("KRA refused the connection: " + result.message + " (code " + result.code + ")");
  // Takes the details from "info", or from the data object itself when there is no such member.
  // Anything that is not an object becomes an empty one and fails at the key check below.
  Json info = result.data.is_object() && result.data.contains("info") ? result.data["info"] : result.data;
  if (!info.is_object()) info = Json::object();
  // Some services put the key beside "info" instead of in it.
  if (Str(info, "cmcKey").empty() && result.data.is_object() && !Str(result.data, "cmcKey").empty())
    info["cmcKey"] = Str(result.data, "cmcKey");
  if (Str(info, "cmcKey").empty()) return failure("KRA answered without a communication key; try again later.");
  Json device = Json::object();
  for (const char* key :
       {"taxprNm", "bsnsActv", "bhfNm", "prvncNm", "dstrtNm", "sctrNm", "locDesc", "dvcId", "mrcNo", "cmcKey"})
    device[key] = Str(info, key);
  // Accepts the control unit id under either of two spellings.
  device["sdcId"] = Str(info, "sdcId").empty() ? Str(info, "sdicId") : Str(info, "sdcId");
  // These three are what Connected compares with the settings; without them the stored key would
  // count as belonging to another device.
  device["tin"] = settings.pin;
  device["bhfId"] = settings.branch;
  device["dvcSrlNo"] = settings.serial;
  device["connectedAt"] = platform::NowIsoSeconds();
  {
    // The integrations are read again under the manager's lock, because the network call took
    // time: writing back an older copy could undo a setting saved meanwhile.
    auto held = manager_.Lock();
    Json stored = LoadIntegrations(manager_);
    stored[kDeviceKey] = backup::SealSecret(device.dump(), manager_.BaseFolder());
    SaveIntegrations(manager_, stored);
  }
  {
    // Sales from here on are sent; the ones before the first connection are not.
    std::lock_guard<std::mutex> lock(pharmacy_lock_);
    // Set once and kept on later connections. Moving it forward on a reconnect would leave out the
    // rows that came in between.
    if (store::EtimsMeta(store_, kMetaFirstOutbox).empty())
      store::SetEtimsMeta(store_, kMetaFirstOutbox, std::to_string(store::LastOutboxId(store_)));
  }
  // `settings` was read before the installation; the code list calls need the new key from it.
  settings.device = device;
  Json answer = {{"ok", true},
                 {"taxpayerName", Str(device, "taxprNm")},
                 {"branchName", Str(device, "bhfNm")},
                 {"deviceId", Str(device, "dvcId")},
                 {"controlUnitId", Str(device, "sdcId")}};
  // The connection stands even if the lists fail: the default rates and item class serve until a
  // later pass fetches them.
  if (!RefreshCodes(settings, true)) answer["warning"] = "Connected, but the code lists could not be fetched yet.";
  return answer;
}

// Fetches both lists first and saves them together, so a failure in either leaves the stored lists
// and times as they were and the next try asks for the same period again. `force` skips the
// once-a-day check and nothing else. Returns false on failure and does not throw network or token
// errors.
bool TEtimsService::RefreshCodes(const TSettings& settings, bool force) {
  std::string since;
  {
    std::lock_guard<std::mutex> lock(pharmacy_lock_);
    const std::string at = store::EtimsMeta(store_, kMetaCodesAt);
    if (!force && !at.empty()) {
      const std::string due = CompactTime(platform::NowIsoSeconds());
      // Refreshed today already: once a day is what the service asks.
      if (CompactTime(at).substr(0, 8) == due.substr(0, 8)) return true;
    }
    // Copied out so that the lock is free during the two calls.
    since = store::EtimsMeta(store_, kMetaLastRequest);
  }
  if (since.empty()) since = kFullLoadSince;
  // Taken before the requests: a change KRA makes while they run is then still newer than the
  // stored time and comes with the next refresh.
  const std::string requested_at = NowCompact();
  std::vector<store::TEtimsCode> codes;
  std::vector<store::TEtimsItemClass> classes;
  try {
    const TCallResult lists = Call(settings, "/selectCodeList", {{"lastReqDt", since}}, true);
    // 001 is accepted like 000. The lists may then be absent, which the type checks below treat as
    // nothing to add.
    if (!lists.reached || (lists.code != "000" && lists.code != "001")) return false;
    if (lists.data.is_object() && lists.data.contains("clsList") && lists.data["clsList"].is_array())
      for (const Json& list : lists.data["clsList"]) {
        if (!list.is_object() || !list.contains("dtlList") || !list["dtlList"].is_array()) continue;
        for (const Json& code : list["dtlList"])
          if (code.is_object())
            codes.push_back({Str(list, "cdCls"), Str(code, "cd"), Str(code, "cdNm"), Str(code, "userDfnCd1"),
                             Str(code, "useYn") != "N"});
      }
    const TCallResult items = Call(settings, "/selectItemClsList", {{"lastReqDt", since}}, true);
    if (!items.reached || (items.code != "000" && items.code != "001")) return false;
    if (items.data.is_object() && items.data.contains("itemClsList") && items.data["itemClsList"].is_array())
      for (const Json& item : items.data["itemClsList"])
        if (item.is_object())
          classes.push_back(
              {Str(item, "itemClsCd"), Str(item, "itemClsNm"), Str(item, "taxTyCd"), Str(item, "useYn") != "N"});
  } catch (const std::exception&) {
    return false;
  }
  std::lock_guard<std::mutex> lock(pharmacy_lock_);
  store::SaveEtimsCodes(store_, codes, classes);
  store::SetEtimsMeta(store_, kMetaLastRequest, requested_at);
  store::SetEtimsMeta(store_, kMetaCodesAt, platform::NowIsoSeconds());
  return true;
}

// Sends rows one after the other until none is left, one is held or has to wait, or `stop` is
// requested. The stop is looked at between rows, so a call under way finishes first.
void TEtimsService::RunPass(const jobs::TCancelToken& stop) {
  // A second caller leaves at once instead of queueing. Two passes side by side could pick the
  // same row and send it twice.
  std::unique_lock<std::mutex> pass(pass_mutex_, std::try_to_lock);
  if (!pass.owns_lock()) return;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    // After a failure, passes that come before the back-off has run out do nothing; Resend clears
    // the time to get past this.
    if (std::chrono::steady_clock::now() < next_try_) return;
  }
  const TSettings settings = ReadSettings();
  if (!settings.enabled || !settings.Connected()) return;
  try {
    // The result is ignored on purpose of the flow: documents can go out with the lists already
    // stored.
    RefreshCodes(settings, false);
    while (!stop.stop_requested() && SendNext(settings)) {
    }
  } catch (const std::exception& error) {
    // Reached by exceptions from the sending path, such as no token, a missing sale or a store
    // that cannot confirm a write. They delay the next pass just as Backoff does.
    std::lock_guard<std::mutex> lock(state_mutex_);
    last_error_ = error.what();
    backoff_ = std::clamp(backoff_ * 2, options_.first_backoff, options_.max_backoff);
    next_try_ = std::chrono::steady_clock::now() + backoff_;
  }
}

// Decides between waiting and refused. No usable answer, a server error or one of these codes
// means the same request may succeed later; another failing code is final for this body and holds
// the row until Resend.
bool TEtimsService::Retryable(const TCallResult& result) {
  return !result.reached || result.http_status >= 500 || result.code == "990" || result.code == "995" ||
         result.code == "999" || result.code == "922" || result.code == "991" || result.code == "992";
}

bool TEtimsService::Backoff(const std::string& message) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  last_error_ = message;
  // Doubles from the last delay within the two limits. After a success the delay is zero, and the
  // clamp lifts it to first_backoff; later failures double it up to max_backoff.
  backoff_ = std::clamp(backoff_ * 2, options_.first_backoff, options_.max_backoff);
  next_try_ = std::chrono::steady_clock::now() + backoff_;
  // Returns false so that a sender can write `return Backoff(...)` and end the pass with it.
  return false;
}

// Called after a document or a whole stock movement is filed, so the next failure starts again
// from the shortest delay.
void TEtimsService::Succeeded() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  backoff_ = std::chrono::milliseconds(0);
  last_error_.clear();
}

// Takes one step for one row. True tells RunPass to go on; false means nothing is left, the row is
// held, or it has to wait. The row is looked up anew each time, so after an invoice is filed the
// next call finds the same row and sends its stock.
bool TEtimsService::SendNext(const TSettings& settings) {
  // The oldest row not yet done, and whether its document (invoice or credit
  // note) is already filed, so that only its stock remains.
  std::optional<store::TEtimsOutboxItem> next;
  // Stays true for rows such as a received batch or an adjustment, which have stock to report but
  // no document.
  bool document_done = true;
  {
    std::lock_guard<std::mutex> lock(pharmacy_lock_);
    const std::string first = store::EtimsMeta(store_, kMetaFirstOutbox);
    if (first.empty()) return false;
    next = store::NextEtimsDocument(store_, std::stoll(first));
    if (!next) return false;
    if (next->kind == "SALE") {
      const auto sale = store::LoadSaleByReceipt(store_, next->reference);
      if (!sale) throw std::runtime_error("The sale " + next->reference + " of the tax outbox is missing.");
      const auto invoice = store::LoadEtimsInvoice(store_, sale->sale_id);
      document_done = invoice && invoice->status == "sent";
    } else if (next->kind == "CREDIT_NOTE") {
      const auto refund = store::LoadRefund(store_, next->reference);
      if (!refund) throw std::runtime_error("The refund " + next->reference + " of the tax outbox is missing.");
      const auto note = store::LoadEtimsCreditNote(store_, refund->id);
      // A skipped credit note counts as done, so the returned stock is still reported.
      document_done = note && (note->document.status == "sent" || note->document.status == "skipped");
    }
  }
  if (!document_done) return next->kind == "SALE" ? SendSale(settings, *next) : SendCreditNote(settings, *next);
  return SendStock(settings, *next);
}

// Registers the listed items one by one before the document that names them. `record` writes the
// failure on the caller's own document or movement. Items accepted before a failure keep their
// stored digest and are not sent again.
bool TEtimsService::RegisterItems(
    const TSettings& settings, TItemRegistrations& registrations,
    const std::function<void(const std::string&, const std::string&, const std::string&)>& record) {
  for (auto& [product, registration] : registrations) {
    const TCallResult saved = Call(settings, "/saveItem", registration, true);
    if (Retryable(saved)) {
      record("waiting", saved.code, saved.message);
      return Backoff(saved.message);
    }
    // 994 is taken as accepted too, the item being held already.
    if (saved.code != "000" && saved.code != "994") {
      record("refused", saved.code, "KRA refused the item " + product.item_code + ": " + saved.message);
      return false;
    }
    product.registered_digest = Digest(registration.dump());
    std::lock_guard<std::mutex> lock(pharmacy_lock_);
    // Only the digest changes here: the reported quantity is the store's.
    auto stored = store::LoadEtimsProduct(store_, product.product_id);
    // The copy in `registrations` was made earlier, and SendStock hands new quantities to the
    // store after that. Saving the copy as it is could put an older quantity back.
    if (stored) product.reported_qty = stored->reported_qty;
    store::SaveEtimsProduct(store_, product);
  }
  return true;
}

// Shared end of SendSale and SendCreditNote: registers the items, sends the saved payload and
// writes the receipt data into `document`. `save` has to store the record that contains
// `document`; it is called with the pharmacy lock held and must not take it again.
bool TEtimsService::SendDocument(const TSettings& settings, store::TEtimsInvoice& document,
                                 TItemRegistrations& registrations, const std::function<void()>& save) {
  // Takes the pharmacy lock itself, so it must not be called while that lock is held.
  const auto record = [&](const std::string& status, const std::string& code, const std::string& message) {
    document.status = status;
    document.result_code = code;
    document.message = message;
    std::lock_guard<std::mutex> lock(pharmacy_lock_);
    save();
  };
  if (!RegisterItems(settings, registrations, record)) return false;

  // The attempt is saved before the call, so it is on record even if the program ends while
  // waiting for the answer.
  document.attempts += 1;
  document.last_attempt_at = platform::NowIsoSeconds();
  {
    std::lock_guard<std::mutex> lock(pharmacy_lock_);
    save();
  }
  // Sends the stored payload, not a freshly built one, so that a repeat carries the same number
  // and body.
  const TCallResult sent = Call(settings, "/saveTrnsSalesOsdc", ParseJsonText(document.payload), true);
  Json data = sent.data;
  if (sent.reached && sent.code == "994") {
    // Already filed (an earlier answer was lost): take its receipt data back.
    const TCallResult found = Call(settings, "/selectInvoiceDetails", {{"invcNo", document.invoice_no}}, true);
    // Starts empty, so if the lookup brings no receipt the document still becomes "sent", with
    // empty receipt fields.
    data = Json::object();
    if (found.reached && found.code == "000" && found.data.is_object() && found.data.contains("salesList") &&
        found.data["salesList"].is_array() && !found.data["salesList"].empty()) {
      const Json& first = found.data["salesList"][0];
      if (first.is_object() && first.contains("receipt") && first["receipt"].is_object()) data = first["receipt"];
    }
  } else if (Retryable(sent)) {
    // The stored payload stays, and the next pass sends it once more after the back-off.
    const std::string why = sent.message.empty() ? "KRA is busy; the document waits." : sent.message;
    record("waiting", sent.code, why);
    return Backoff(why);
  } else if (sent.code != "000") {
    record("refused", sent.code, sent.message);
    return false;
  }
  if (!data.is_object()) data = Json::object();
  document.current_receipt_no = Str(data, "curRcptNo");
  document.total_receipt_no = Str(data, "totRcptNo");
  document.internal_data = Str(data, "intrlData");
  document.receipt_signature = Str(data, "rcptSign");
  document.control_unit_time = CompactTime(Str(data, "sdcDateTime"));
  // CompactTime turns a missing time into 14 zeros, which must not be stored as a real time.
  if (Str(data, "sdcDateTime").empty()) document.control_unit_time.clear();
  document.control_unit_id = Str(settings.device, "sdcId");
  document.mrc_no = Str(settings.device, "mrcNo");
  // Without a signature there is nothing to verify, so no address is made for the QR code.
  document.qr_text = document.receipt_signature.empty() ? std::string()
                                                        : VerificationUrl(settings.environment, settings.pin,
                                                                          settings.branch, document.receipt_signature);
  document.sent_at = platform::NowIsoSeconds();
  record("sent", sent.code, sent.code == "994" ? "KRA already held this document." : sent.message);
  Succeeded();
  return true;
}

// Prepares everything under the lock, waits for the disk, then sends without the lock. It can be
// repeated at any point: a stored invoice keeps its number and payload, and the steps before it
// are done again.
bool TEtimsService::SendSale(const TSettings& settings, const store::TEtimsOutboxItem& row) {
  // ---- Under the pharmacy lock: the sale, its products, its stored invoice. ----
  store::TEtimsInvoice invoice;
  TRegistrations registrations;
  std::uint64_t ticket = 0;
  {
    std::lock_guard<std::mutex> lock(pharmacy_lock_);
    auto loaded = store::LoadSaleByReceipt(store_, row.reference);
    if (!loaded) throw std::runtime_error("The sale " + row.reference + " of the tax outbox is missing.");
    const store::TSaleReceiptRecord sale = std::move(*loaded);
    const auto stored = store::LoadEtimsInvoice(store_, sale.sale_id);
    // False ends the pass, so the rows behind a refused invoice wait as well.
    if (stored && stored->status == "refused") return false;  // held until resent
    if (stored) invoice = *stored;
    invoice.sale_id = sale.sale_id;
    invoice.outbox_id = row.outbox_id;
    invoice.receipt_no = sale.receipt_no;
    const TItemContext context = LoadItemContext(store_);
    std::vector<TInvoiceItem> items;
    // Runs even when the payload is already stored, because an item whose registration failed last
    // time has to be found again in `registrations`.
    for (const store::TSaleItemDetail& line : sale.items) {
      const store::TEtimsProduct product =
          PrepareItem(store_, context, line.product_id, line.product_name, line.unit_label, line.unit_price_kes,
                      line.tax_mode, registrations);
      items.push_back({product.item_code, product.item_class, line.product_name, product.packaging_unit,
                       product.quantity_unit, product.tax_type, line.qty, ToCents(line.unit_price_kes)});
    }
    // The number and body are fixed before the first send and kept; a
    // resend after a lost answer repeats them exactly.
    if (invoice.payload.empty()) {
      // Resend clears the payload but keeps the number, so a rebuilt invoice goes out under the
      // number it had and leaves no gap.
      if (invoice.invoice_no == 0) invoice.invoice_no = store::NextEtimsInvoiceNo(store_);
      Json body = BuildSaleRequest(sale, items, context.rates, context.seller);
      body["invcNo"] = invoice.invoice_no;
      invoice.payload = body.dump();
      invoice.status = "waiting";
      store::SaveEtimsInvoice(store_, invoice);
    }
    // Taken under the lock, after the writes above, so that waiting for this ticket covers them
    // too.
    ticket = store_.CommittedTicket();
  }
  // Nothing leaves before the sale itself is safe on disk.
  if (!store_.WaitDurable(ticket)) throw std::runtime_error("The store could not confirm the sale is on disk.");
  return SendDocument(settings, invoice, registrations, [&] { store::SaveEtimsInvoice(store_, invoice); });
}

// Follows the steps of SendSale, with one more condition: the invoice that is credited must be
// filed first, because the credit note carries its number.
bool TEtimsService::SendCreditNote(const TSettings& settings, const store::TEtimsOutboxItem& row) {
  store::TEtimsCreditNote note;
  TRegistrations registrations;
  std::uint64_t ticket = 0;
  {
    std::lock_guard<std::mutex> lock(pharmacy_lock_);
    const auto refund = store::LoadRefund(store_, row.reference);
    if (!refund) throw std::runtime_error("The refund " + row.reference + " of the tax outbox is missing.");
    const auto stored = store::LoadEtimsCreditNote(store_, refund->id);
    if (stored && stored->document.status == "refused") return false;  // held until resent
    if (stored) note = *stored;
    store::TEtimsInvoice& document = note.document;
    note.refund_id = refund->id;
    document.sale_id = refund->sale_id;
    document.outbox_id = row.outbox_id;
    document.receipt_no = refund->credit_note_no;
    const auto original = store::LoadEtimsInvoice(store_, refund->sale_id);
    if (!original || original->status != "sent") {
      // The original belongs to KRA but is not filed yet, so nothing is sent and the note stays as
      // it is.
      if (store::IsEtimsSale(store_, refund->sale_id)) return false;  // waits behind its invoice
      // A sale from before the first connection has no invoice at KRA, so
      // no credit note can refer to it; the stock that came back still goes.
      document.status = "skipped";
      document.message = "The sale was made before the till was connected to KRA: it has no invoice to credit.";
      store::SaveEtimsCreditNote(store_, note);
      // True lets the pass go on; the next call finds the note skipped and reports the stock.
      return true;
    }
    note.original_invoice_no = original->invoice_no;
    const TItemContext context = LoadItemContext(store_);
    // One line per product, as on the invoice it corrects.
    std::vector<TInvoiceItem> items;
    for (const store::TRefundLine& line : refund->lines) {
      // A refund line carries no unit label or tax mode. Empty ones matter only if the product has
      // neither a mapping nor a catalogue entry; it then gets the default units and tax type A.
      const store::TEtimsProduct product =
          PrepareItem(store_, context, line.product_id, line.product_name, "", line.unit_price_kes, "", registrations);
      auto same = std::find_if(items.begin(), items.end(),
                               [&](const TInvoiceItem& item) { return item.item_code == product.item_code; });
      // Batches of one product refunded at the same price are added up: lines of 2 and 3 become
      // one of 5. A line whose price differs from the one found stays separate, since one line can
      // hold one price.
      if (same != items.end() && same->price_cents == ToCents(line.unit_price_kes)) {
        same->qty += line.qty;
        continue;
      }
      items.push_back({product.item_code, product.item_class, line.product_name, product.packaging_unit,
                       product.quantity_unit, product.tax_type, line.qty, ToCents(line.unit_price_kes)});
    }
    if (document.payload.empty()) {
      if (document.invoice_no == 0) document.invoice_no = store::NextEtimsInvoiceNo(store_);
      store::TSaleReceiptRecord header;
      header.receipt_no = refund->credit_note_no;
      header.payment_mode = refund->refund_mode;
      header.created_at = refund->created_at;
      header.notes = refund->reason;
      // The refund itself does not supply the customer's name and phone here; they come from the
      // original sale and stay empty if it cannot be loaded.
      if (const auto sale = store::LoadSaleByReceipt(store_, refund->receipt_no)) {
        header.client_name = sale->client_name;
        header.client_phone = sale->client_phone;
      }
      document.payload = BuildCreditNoteRequest(header, items, context.rates, context.seller, document.invoice_no,
                                                note.original_invoice_no, RefundReasonCode(refund->reason))
                             .dump();
      document.status = "waiting";
      store::SaveEtimsCreditNote(store_, note);
    }
    ticket = store_.CommittedTicket();
  }
  if (!store_.WaitDurable(ticket)) throw std::runtime_error("The store could not confirm the refund is on disk.");
  return SendDocument(settings, note.document, registrations, [&] { store::SaveEtimsCreditNote(store_, note); });
}

// Reports what a row did to the stock. On the first visit it writes a plan of numbered calls into
// the store; then, and on each later visit, it carries out the steps not yet done. Marking the
// movement "sent" ends the work on the row.
bool TEtimsService::SendStock(const TSettings& settings, const store::TEtimsOutboxItem& row) {
  store::TEtimsStockMove move;
  TRegistrations registrations;
  std::uint64_t ticket = 0;
  {
    std::lock_guard<std::mutex> lock(pharmacy_lock_);
    const auto stored = store::LoadEtimsStockMove(store_, row.outbox_id);
    if (stored && stored->status == "refused") return false;  // held until resent
    if (stored) {
      move = *stored;
    } else {
      move.outbox_id = row.outbox_id;
      move.kind = row.kind;
      move.reference = row.reference;
      move.status = "waiting";
    }
    const TItemContext context = LoadItemContext(store_);
    // What moved, per line: the product, signed units, the price it is
    // valued at and the batch's expiry.
    struct TMoved {
      std::int32_t product_id = 0;
      std::string name;
      std::int64_t qty = 0;
      double price_kes = 0;
      std::string expiry;
    };
    std::vector<TMoved> moved;
    std::string type;
    std::string remark;
    if (row.kind == "SALE") {
      const auto sale = store::LoadSaleByReceipt(store_, row.reference);
      if (!sale) throw std::runtime_error("The sale " + row.reference + " of the tax outbox is missing.");
      // Quantities are signed in this list: sold units are negative and returned ones positive.
      // The sign feeds the quantities on hand and is dropped when a line is built for the request.
      for (const store::TSaleItemDetail& line : sale->items)
        moved.push_back(
            {line.product_id, line.product_name, -line.qty, line.unit_price_kes, FirstExpiryOf(line.batches_used)});
      type = StockTypeOf(row.kind, "", -1);
      remark = "Sale " + row.reference;
    } else if (row.kind == "CREDIT_NOTE") {
      const auto refund = store::LoadRefund(store_, row.reference);
      if (!refund) throw std::runtime_error("The refund " + row.reference + " of the tax outbox is missing.");
      for (const store::TRefundLine& line : refund->lines) {
        const auto batch = store::LoadEtimsBatch(store_, line.to_batch_id);
        moved.push_back(
            {line.product_id, line.product_name, line.qty, line.unit_price_kes, batch ? batch->expiry_date : ""});
      }
      type = StockTypeOf(row.kind, "", 1);
      remark = "Returned by a customer, credit note " + row.reference;
    } else {
      const auto batch = store::LoadEtimsBatch(store_, row.batch_id);
      const auto catalogue = store::LoadCatalogueItem(store_, row.product_id);
      // Batches and adjustments are valued at the batch's cost price, sales and refunds at the
      // price on the line. A missing batch gives a price of zero and no expiry.
      moved.push_back({row.product_id, catalogue ? catalogue->name : "", row.qty_change,
                       batch ? batch->cost_price_kes : 0, batch ? batch->expiry_date : ""});
      type = StockTypeOf(row.kind, store::EtimsAdjustmentSource(store_, row.reference), row.qty_change);
      remark = row.kind == "BATCH_RECEIVED"    ? "Batch " + row.reference + " received"
               : row.kind == "SUPPLIER_RETURN" ? "Batch " + row.reference + " returned to the supplier"
                                               : "Stock adjustment " + row.reference;
    }
    // A line that moved nothing is dropped. If none is left, the plan is empty, no call is made
    // and the movement is marked sent.
    moved.erase(std::remove_if(moved.begin(), moved.end(), [](const TMoved& m) { return m.qty == 0; }), moved.end());
    // Keyed by product, so a product in several lines is registered once and gets one final
    // quantity.
    std::map<std::int32_t, store::TEtimsProduct> products;
    for (const TMoved& m : moved) {
      const auto catalogue = store::LoadCatalogueItem(store_, m.product_id);
      products[m.product_id] =
          PrepareItem(store_, context, m.product_id, m.name, catalogue ? catalogue->unit_label : "", m.price_kes,
                      catalogue ? catalogue->tax_mode : "", registrations);
    }
    if (!stored) {
      // The plan: the opening stock of items the authority never heard of,
      // the movement, then each touched item's quantity on hand after it.
      // It is stored with its numbers before anything leaves.
      const std::string last = store::EtimsMeta(store_, "last_sar_no");
      // Numbers go on from the last one used: with "41" stored, the calls below take 42, 43 and so
      // on, and the last one is saved with the plan.
      std::int64_t sar_no = last.empty() ? 0 : std::stoll(last);
      const auto line_of = [&](std::int32_t product_id, const std::string& name, std::int64_t qty, double price,
                               const std::string& expiry) {
        const store::TEtimsProduct& p = products[product_id];
        // The request wants a positive number; the direction is given by the type of the movement.
        return TStockLine{{p.item_code, p.item_class, name, p.packaging_unit, p.quantity_unit, p.tax_type,
                           qty < 0 ? -qty : qty, ToCents(price)},
                          expiry};
      };
      std::map<std::int32_t, std::int64_t> quantities;
      std::map<std::string, std::vector<TStockLine>> opening;  // by type: in (06), out (16)
      const std::int64_t window = store::EtimsFirstRowOf(store_, row);
      for (const auto& [product_id, product] : products) {
        // KRA already has a quantity for this product, so the count goes on from there and no
        // opening stock is needed.
        if (product.reported_qty) {
          quantities[product_id] = *product.reported_qty;
          continue;
        }
        // Works back from today's stock to the stock before this row's movement. With 40 on hand
        // and a change of -3 since then, of which this sale made -2, the opening is 43 and the
        // sale leaves 41. The later -1 is reported by its own row.
        const std::int64_t before =
            store::EtimsOnHand(store_, product_id) - store::EtimsChangeSince(store_, product_id, window);
        quantities[product_id] = before;
        const auto catalogue = store::LoadCatalogueItem(store_, product_id);
        // A zero opening needs no movement; the product still gets its quantity through the last
        // step of the plan. A negative count goes out as type 16.
        if (before != 0)
          opening[before > 0 ? "06" : "16"].push_back(line_of(product_id, catalogue ? catalogue->name : "", before,
                                                              catalogue ? catalogue->sell_price_kes : 0, ""));
      }
      Json plan = Json::array();
      for (const auto& [opening_type, lines] : opening)
        plan.push_back({{"path", "/insertStockIO"},
                        {"body", BuildStockRequest(++sar_no, opening_type, row.created_at, lines, context.rates,
                                                   "Opening stock")}});
      std::vector<TStockLine> lines;
      for (const TMoved& m : moved) {
        lines.push_back(line_of(m.product_id, m.name, m.qty, m.price_kes, m.expiry));
        // Added per line, so several batches of one product end in one sum.
        quantities[m.product_id] += m.qty;
      }
      if (!lines.empty())
        plan.push_back({{"path", "/insertStockIO"},
                        {"body", BuildStockRequest(++sar_no, type, row.created_at, lines, context.rates, remark)}});
      // These come after the movements because they state the quantity that results from them. The
      // value is absolute, which is what makes a repeat harmless.
      for (const auto& [product_id, product] : products)
        plan.push_back({{"path", "/saveStockMaster"},
                        {"body",
                         {{"itemCd", product.item_code},
                          {"rsdQty", quantities[product_id]},
                          {"regrId", kRegistrar},
                          {"regrNm", kRegistrarName},
                          {"modrId", kRegistrar},
                          {"modrNm", kRegistrarName}}}});
      move.plan = plan.dump();
      // Plan, last number and quantities are handed over in one call, as they depend on each
      // other: a plan without its number saved would let the next movement use the same numbers
      // again.
      store::SaveEtimsStockPlan(store_, move, sar_no, quantities);
    }
    ticket = store_.CommittedTicket();
  }
  // Waits without holding the lock. Once a number has been sent, the plan that used it must not be
  // lost.
  if (!store_.WaitDurable(ticket)) throw std::runtime_error("The store could not confirm the movement is on disk.");

  const auto record = [&](const std::string& status, const std::string& code, const std::string& message) {
    move.status = status;
    move.result_code = code;
    move.message = message;
    std::lock_guard<std::mutex> lock(pharmacy_lock_);
    store::SaveEtimsStockMove(store_, move);
  };
  // A refused item holds the whole movement; its plan and finished steps stay for the next try.
  if (!RegisterItems(settings, registrations, record)) return false;
  const Json plan = ParseJsonText(move.plan);
  const std::size_t steps = plan.is_array() ? plan.size() : 0;
  // Starts at the first unfinished step: if the first of three calls was filed and the second
  // failed, done_steps is 1 and the next pass begins with the second.
  for (std::size_t step = static_cast<std::size_t>(move.done_steps); step < steps; ++step) {
    const Json& call = plan[step];
    const std::string path = Str(call, "path");
    // Counts calls, not passes, so a plan of three steps that runs through makes three attempts.
    move.attempts += 1;
    move.last_attempt_at = platform::NowIsoSeconds();
    {
      std::lock_guard<std::mutex> lock(pharmacy_lock_);
      store::SaveEtimsStockMove(store_, move);
    }
    const TCallResult result = Call(settings, path, call["body"], true);
    // A duplicate movement number means an earlier send was filed; setting a
    // quantity twice sets the same quantity.
    if (result.reached && (result.code == "000" || result.code == "994")) {
      // Saved after each step, so that an interruption repeats one call at most.
      move.done_steps = static_cast<std::int64_t>(step) + 1;
      std::lock_guard<std::mutex> lock(pharmacy_lock_);
      store::SaveEtimsStockMove(store_, move);
      continue;
    }
    if (Retryable(result)) {
      const std::string why = result.message.empty() ? "KRA is busy; the stock movement waits." : result.message;
      record("waiting", result.code, why);
      return Backoff(why);
    }
    record("refused", result.code, result.message);
    return false;
  }
  move.sent_at = platform::NowIsoSeconds();
  record("sent", "000", "");
  Succeeded();
  return true;
}

// Collects what the settings page shows, from the settings and the store and without asking KRA.
Json TEtimsService::Status() {
  const TSettings settings = ReadSettings();
  Json out = Json::object();
  out["ok"] = true;
  out["enabled"] = settings.enabled;
  out["environment"] = settings.environment;
  out["connected"] = settings.Connected();
  out["taxpayerName"] = Str(settings.device, "taxprNm");
  out["branchName"] = Str(settings.device, "bhfNm");
  out["deviceId"] = Str(settings.device, "dvcId");
  out["controlUnitId"] = Str(settings.device, "sdcId");
  // Held to the end, so the counts and the lists of refused items describe the same moment.
  std::lock_guard<std::mutex> lock(pharmacy_lock_);
  const std::string first = store::EtimsMeta(store_, kMetaFirstOutbox);
  // Before the first connection there is no starting row. The count then runs from 0, and the
  // waiting figures are shown as 0, because those rows are not going to be sent.
  const store::TEtimsDocumentCounts counts = store::CountEtimsDocuments(store_, first.empty() ? 0 : std::stoll(first));
  const auto counted = [&](const store::TEtimsCounts& c) {
    return Json{{"sent", c.sent}, {"waiting", first.empty() ? 0 : c.waiting}, {"refused", c.refused}};
  };
  // The invoice counts stay at the top level, beside the other kinds.
  out["sent"] = counts.invoices.sent;
  out["waiting"] = first.empty() ? 0 : counts.invoices.waiting;
  out["refused"] = counts.invoices.refused;
  out["creditNotes"] = counted(counts.credit_notes);
  out["stockMovements"] = counted(counts.stock_moves);
  out["lastSendAt"] =
      std::max({counts.invoices.last_sent_at, counts.credit_notes.last_sent_at, counts.stock_moves.last_sent_at});
  out["codesRefreshedAt"] = store::EtimsMeta(store_, kMetaCodesAt);
  Json refused = Json::array();
  for (const store::TEtimsInvoice& invoice : store::RefusedEtimsInvoices(store_))
    refused.push_back({{"receiptNo", invoice.receipt_no},
                       {"invoiceNo", invoice.invoice_no},
                       {"resultCode", invoice.result_code},
                       {"message", invoice.message}});
  out["refusedInvoices"] = std::move(refused);
  Json refused_notes = Json::array();
  for (const store::TEtimsCreditNote& note : store::RefusedEtimsCreditNotes(store_))
    refused_notes.push_back({{"creditNoteNo", note.document.receipt_no},
                             {"invoiceNo", note.document.invoice_no},
                             {"resultCode", note.document.result_code},
                             {"message", note.document.message}});
  out["refusedCreditNotes"] = std::move(refused_notes);
  Json refused_moves = Json::array();
  for (const store::TEtimsStockMove& move : store::RefusedEtimsStockMoves(store_))
    refused_moves.push_back({{"kind", move.kind},
                             {"reference", move.reference},
                             {"resultCode", move.result_code},
                             {"message", move.message}});
  out["refusedStockMovements"] = std::move(refused_moves);
  {
    // Taken inside the pharmacy lock. Code that needs both has to keep this order, or two threads
    // could wait for each other.
    std::lock_guard<std::mutex> state(state_mutex_);
    out["lastError"] = last_error_;
  }
  return out;
}

// Releases refused items, either the ones with the given number or, when it is empty, the whole
// set, and runs a pass at once. A sale's receipt number also matches its stock movement, so one
// request frees both.
Json TEtimsService::Resend(const Json& request) {
  const std::string only = request.is_object() ? base::Trim(Str(request, "receiptNo")) : "";
  int queued = 0;
  {
    std::lock_guard<std::mutex> lock(pharmacy_lock_);
    for (store::TEtimsInvoice invoice : store::RefusedEtimsInvoices(store_)) {
      if (!only.empty() && invoice.receipt_no != only) continue;
      // A refused invoice was not filed, so its number is still free: the
      // body is built again from the products as they are now, and the
      // items are registered again (a fix may have been made at KRA's end).
      const auto sale = store::LoadSaleByReceipt(store_, invoice.receipt_no);
      if (sale)
        for (const store::TSaleItemDetail& line : sale->items)
          if (auto product = store::LoadEtimsProduct(store_, line.product_id)) {
            // An empty digest matches no registration body, so the item is sent to KRA again even
            // if nothing in it changed.
            product->registered_digest.clear();
            store::SaveEtimsProduct(store_, *product);
          }
      invoice.status = "waiting";
      // An empty payload is what makes SendSale build the body anew; the invoice number is left
      // alone on purpose of reuse.
      invoice.payload.clear();
      invoice.message = "Sent again on request.";
      store::SaveEtimsInvoice(store_, invoice);
      ++queued;
    }
    for (store::TEtimsCreditNote note : store::RefusedEtimsCreditNotes(store_)) {
      if (!only.empty() && note.document.receipt_no != only) continue;
      // Like an invoice: not filed, so its number is kept and its body rebuilt.
      if (const auto refund = store::LoadRefund(store_, note.document.receipt_no))
        for (const store::TRefundLine& line : refund->lines)
          if (auto product = store::LoadEtimsProduct(store_, line.product_id)) {
            product->registered_digest.clear();
            store::SaveEtimsProduct(store_, *product);
          }
      note.document.status = "waiting";
      note.document.payload.clear();
      note.document.message = "Sent again on request.";
      store::SaveEtimsCreditNote(store_, note);
      ++queued;
    }
    for (store::TEtimsStockMove move : store::RefusedEtimsStockMoves(store_)) {
      if (!only.empty() && move.reference != only) continue;
      // A movement keeps its plan: the calls before the refused one were
      // filed, and the numbers and quantities of the rest follow from them.
      move.status = "waiting";
      move.message = "Sent again on request.";
      store::SaveEtimsStockMove(store_, move);
      ++queued;
    }
  }
  // An unknown number is an error, while a request for everything with nothing refused is answered
  // normally with queued = 0.
  if (!only.empty() && queued == 0) return {{"ok", false}, {"error", "Nothing refused has the number " + only + "."}};
  {
    std::lock_guard<std::mutex> state(state_mutex_);
    // Without this, RunPass would return at once while an earlier back-off is still running.
    backoff_ = std::chrono::milliseconds(0);
    next_try_ = {};
  }
  // Runs before the answer, so the status below shows the outcome. If another pass is under way
  // this returns immediately, and the items may still appear as waiting.
  RunPass(jobs::TCancelToken{});
  Json out = Status();
  out["queued"] = queued;
  return out;
}

// The handlers keep a reference to `service`, so it has to outlive the router. No lock is taken by
// the router: the service takes the pharmacy lock itself in short stretches, and a lock held
// around a handler would last as long as its network calls.
void RegisterEtims(net::TRouter& router, TEtimsService& service) {
  const auto send = [](const Json& body, net::THttpResponse& response) {
    // An answer without "ok" counts as failed and goes out as 422.
    const bool ok = body.value("ok", false);
    net::SendJSON(body.dump(-1, ' ', false, Json::error_handler_t::replace), ok ? 200 : 422, response);
  };
  router.Add({"POST", "/api/zarvik/etims/connect", net::TStage::kSuite, net::TLockPolicy::kNone,
              [&service, send](const net::THttpRequest&, net::THttpResponse& response) {
                Json answer = service.Connect();
                // The first documents go out within the connect request, so it is answered after
                // the pass. The answer itself is the one from Connect; problems of the pass show
                // up in the status.
                if (answer.value("ok", false)) service.RunPass(jobs::TCancelToken{});
                send(answer, response);
              },
              /*max_body_bytes=*/0, net::TPermission::kSettings});
  router.Add(
      {"GET", "/api/zarvik/etims/status", net::TStage::kSuite, net::TLockPolicy::kNone,
       [&service, send](const net::THttpRequest&, net::THttpResponse& response) { send(service.Status(), response); },
       /*max_body_bytes=*/0, net::TPermission::kRead});
  router.Add({"POST", "/api/zarvik/etims/resend", net::TStage::kSuite, net::TLockPolicy::kNone,
              [&service, send](const net::THttpRequest& request, net::THttpResponse& response) {
                send(service.Resend(ParseSuiteBody(request.body)), response);
              },
              /*max_body_bytes=*/0, net::TPermission::kCreateOrEdit});
}

// ---------------------------------------------------------------- product mapping defaults

store::TEtimsProduct DefaultEtimsProduct(store::TApotraxDB& db, std::int32_t product_id, const std::string& unit_label,
                                         const std::string& tax_mode) {
  // The same choice the sender makes for a product sold before it was mapped.
  std::string item_class = kFallbackItemClass;
  // Keep this choice in step with LoadItemContext, and the fields below with PrepareItem;
  // otherwise the mapping offered here would differ from the one made on the first sale.
  for (const store::TEtimsItemClass& known : store::LoadEtimsItemClasses(db)) {
    const std::string name = base::LowerAscii(known.name);
    if (known.in_use && (name.find("medic") != std::string::npos || name.find("pharma") != std::string::npos)) {
      item_class = known.code;
      break;
    }
  }
  const auto units = UnitsOf(unit_label);
  // Built but not saved. The empty digest and missing quantity mean that the item is not
  // registered and its stock not reported yet.
  return store::TEtimsProduct{product_id,
                              ItemCodeOf(product_id, units.first, units.second),
                              item_class,
                              units.first,
                              units.second,
                              TaxTypeOfMode(tax_mode),
                              "",
                              std::nullopt};
}

}  // namespace apotrax::suite::etims
