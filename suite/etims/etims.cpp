#include "suite/etims/etims.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/text.h"
#include "platform/clock.h"
#include "store/checkout.h"
#include "store/etims.h"
#include "store/settings.h"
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
constexpr const char* kMetaFirstOutbox = "first_outbox_id";
constexpr const char* kMetaCodesAt = "codes_refreshed_at";
constexpr const char* kMetaLastRequest = "codes_last_request";
constexpr const char* kFullLoadSince = "20180101000000";
constexpr const char* kRegistrar = "apotrax";
constexpr const char* kRegistrarName = "ApotraxPOS till";
// Item class used until the pharmacist picks another for a product: the
// medicines class of the authority's list when it names one.
constexpr const char* kFallbackItemClass = "5110000000";

std::string Str(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return {};
  if (found->is_string()) return found->get<std::string>();
  return found->dump();
}

// At most `max` bytes, never cutting a UTF-8 character.
std::string Cut(const std::string& text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

Json Money(std::int64_t cents) {
  return static_cast<double>(cents) / 100.0;
}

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
  const std::string unit = quantity.size() == 1 ? "X" + quantity : quantity;
  return base::Format("KE2%s%s%07d", packaging.c_str(), unit.c_str(), static_cast<int>(product_id));
}

}  // namespace

// ---------------------------------------------------------------- rules

std::int64_t InclusiveTaxCents(std::int64_t amount_cents, std::int64_t rate_percent) {
  if (rate_percent <= 0) return 0;
  const std::int64_t divisor = 100 + rate_percent;
  const std::int64_t numerator = amount_cents * rate_percent;
  // Half up for positive amounts; a negative amount mirrors a positive one.
  if (numerator >= 0) return (2 * numerator + divisor) / (2 * divisor);
  return -((2 * -numerator + divisor) / (2 * divisor));
}

std::int64_t ToCents(double kes) {
  return std::llround(kes * 100.0);
}

std::string TaxTypeOfMode(const std::string& tax_mode) {
  return base::UpperAscii(base::Trim(tax_mode)) == "VAT16" ? "B" : "A";
}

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

std::string CompactTime(const std::string& iso_time) {
  std::string digits;
  for (char c : iso_time)
    if (c >= '0' && c <= '9') digits += c;
  digits.resize(14, '0');
  return digits;
}

std::string VerificationUrl(const std::string& environment, const std::string& tin, const std::string& branch,
                            const std::string& receipt_signature) {
  const std::string host = environment == "production" ? "https://etims.kra.go.ke" : "https://etims-sbx.kra.go.ke";
  return host + "/common/link/etims/receipt/indexEtimsReceiptData?Data=" + UrlEncode(tin + branch + receipt_signature);
}

Json BuildSaleRequest(const store::TSaleReceiptRecord& sale, const std::vector<TInvoiceItem>& items,
                      const std::map<std::string, std::int64_t>& rates, const TInvoiceSeller& seller) {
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
  for (const std::string letter : {"A", "B", "C", "D", "E"}) body["taxblAmt" + letter] = Money(taxable[letter]);
  for (const std::string letter : {"A", "B", "C", "D", "E"}) body["taxRt" + letter] = rate_of(letter);
  for (const std::string letter : {"A", "B", "C", "D", "E"}) body["taxAmt" + letter] = Money(tax[letter]);
  body["totTaxblAmt"] = Money(total_taxable);
  body["totTaxAmt"] = Money(total_tax);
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

// ---------------------------------------------------------------- service

struct TEtimsService::TSettings {
  bool enabled = false;
  std::string environment = "sandbox";
  std::string pin, branch, serial, key, secret;
  Json device;  // unsealed device data; null when not connected
  bool Connected() const {
    return device.is_object() && Str(device, "tin") == pin && Str(device, "bhfId") == branch &&
           Str(device, "dvcSrlNo") == serial && !Str(device, "cmcKey").empty();
  }
  std::string Service(bool token) const {
    const bool production = environment == "production";
    if (token) return production ? "etims-token" : "etims-token-sandbox";
    return production ? "etims" : "etims-sandbox";
  }
};

struct TEtimsService::TCallResult {
  bool reached = false;  // an answer in the service's format arrived
  int http_status = 0;
  std::string code;     // resultCd
  std::string message;  // resultMsg, or what went wrong on the way
  Json data;
};

TEtimsService::TEtimsService(TZarvikManager& manager, store::TApotraxDB& store, std::mutex& pharmacy_lock,
                             TEtimsOptions options)
    : manager_(manager), store_(store), pharmacy_lock_(pharmacy_lock), options_(options) {}

TEtimsService::TSettings TEtimsService::ReadSettings() {
  const Json stored = LoadIntegrations(manager_);
  TSettings out;
  const auto flag = stored.find("etimsEnabled");
  out.enabled = flag != stored.end() && flag->is_boolean() && flag->get<bool>();
  out.environment = Str(stored, "etimsEnvironment") == "production" ? "production" : "sandbox";
  out.pin = base::UpperAscii(base::Trim(Str(stored, "etimsPin")));
  out.branch = base::Trim(Str(stored, "etimsBranchId"));
  if (out.branch.empty()) out.branch = "00";
  out.serial = base::Trim(Str(stored, "etimsDeviceSerial"));
  out.key = base::Trim(Str(stored, "etimsConsumerKey"));
  out.secret = base::Trim(Str(stored, "etimsConsumerSecret"));
  const std::string sealed = Str(stored, kDeviceKey);
  if (!sealed.empty()) {
    const Json device = ParseJsonText(backup::UnsealSecret(sealed, manager_.BaseFolder()));
    if (device.is_object()) out.device = device;
  }
  return out;
}

std::string TEtimsService::Token(const TSettings& settings, bool renew) {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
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
    if (why.empty()) why = result.ok ? "HTTP " + std::to_string(result.http_status) : result.response_body;
    throw std::runtime_error("KRA did not give an access token (" + why +
                             "). Check the consumer key and secret from the KRA developer portal.");
  }
  long long seconds = 3600;
  const std::string expires = answer.is_object() ? Str(answer, "expires_in") : "";
  if (!expires.empty() && std::all_of(expires.begin(), expires.end(), [](char c) { return c >= '0' && c <= '9'; }))
    seconds = std::stoll(expires.substr(0, 9));
  std::lock_guard<std::mutex> lock(state_mutex_);
  token_ = token;
  token_expires_ = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(seconds - 60, 30LL));
  return token_;
}

TEtimsService::TCallResult TEtimsService::Call(const TSettings& settings, const std::string& path, const Json& body,
                                               bool device_headers) {
  TCallResult out;
  for (int attempt = 0; attempt < 2; ++attempt) {
    TOutboundRequest request;
    request.method = "POST";
    request.url = ServiceUrl(settings.Service(false), path);
    request.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    request.content_type = "application/json";
    request.accept = "application/json";
    request.extra_headers.push_back("Authorization: Bearer " + Token(settings, attempt > 0));
    request.extra_headers.push_back("tin: " + settings.pin);
    request.extra_headers.push_back("bhfId: " + settings.branch);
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
    const std::string fault = answer.is_object() && answer.contains("fault") ? answer["fault"].dump() : "";
    const std::string fault_lower = base::LowerAscii(fault);
    if (attempt == 0 && (result.http_status == 401 || fault_lower.find("expired") != std::string::npos ||
                         fault_lower.find("invalid token") != std::string::npos))
      continue;  // the token ran out: renew it once and send again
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
    Token(settings, true);
    result = Call(settings, "/selectInitOsdcInfo",
                  {{"tin", settings.pin}, {"bhfId", settings.branch}, {"dvcSrlNo", settings.serial}}, false);
  } catch (const std::exception& error) {
    return failure(error.what());
  }
  if (!result.reached) return failure(result.message);
  if (result.code == "902") {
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
  device["sdcId"] = Str(info, "sdcId").empty() ? Str(info, "sdicId") : Str(info, "sdcId");
  device["tin"] = settings.pin;
  device["bhfId"] = settings.branch;
  device["dvcSrlNo"] = settings.serial;
  device["connectedAt"] = platform::NowIsoSeconds();
  {
    auto held = manager_.Lock();
    Json stored = LoadIntegrations(manager_);
    stored[kDeviceKey] = backup::SealSecret(device.dump(), manager_.BaseFolder());
    SaveIntegrations(manager_, stored);
  }
  {
    // Sales from here on are sent; the ones before the first connection are not.
    std::lock_guard<std::mutex> lock(pharmacy_lock_);
    if (store::EtimsMeta(store_, kMetaFirstOutbox).empty())
      store::SetEtimsMeta(store_, kMetaFirstOutbox, std::to_string(store::LastOutboxId(store_)));
  }
  settings.device = device;
  Json answer = {{"ok", true},
                 {"taxpayerName", Str(device, "taxprNm")},
                 {"branchName", Str(device, "bhfNm")},
                 {"deviceId", Str(device, "dvcId")},
                 {"controlUnitId", Str(device, "sdcId")}};
  if (!RefreshCodes(settings, true)) answer["warning"] = "Connected, but the code lists could not be fetched yet.";
  return answer;
}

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
    since = store::EtimsMeta(store_, kMetaLastRequest);
  }
  if (since.empty()) since = kFullLoadSince;
  const std::string requested_at = NowCompact();
  std::vector<store::TEtimsCode> codes;
  std::vector<store::TEtimsItemClass> classes;
  try {
    const TCallResult lists = Call(settings, "/selectCodeList", {{"lastReqDt", since}}, true);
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

void TEtimsService::RunPass(const jobs::TCancelToken& stop) {
  std::unique_lock<std::mutex> pass(pass_mutex_, std::try_to_lock);
  if (!pass.owns_lock()) return;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (std::chrono::steady_clock::now() < next_try_) return;
  }
  const TSettings settings = ReadSettings();
  if (!settings.enabled || !settings.Connected()) return;
  try {
    RefreshCodes(settings, false);
    while (!stop.stop_requested() && SendNext(settings)) {
    }
  } catch (const std::exception& error) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    last_error_ = error.what();
    backoff_ = std::clamp(backoff_ * 2, options_.first_backoff, options_.max_backoff);
    next_try_ = std::chrono::steady_clock::now() + backoff_;
  }
}

bool TEtimsService::SendNext(const TSettings& settings) {
  // ---- Under the pharmacy lock: the sale, its products, its stored invoice. ----
  store::TSaleReceiptRecord sale;
  store::TEtimsInvoice invoice;
  std::vector<TInvoiceItem> items;
  std::vector<std::pair<store::TEtimsProduct, Json>> registrations;  // products to (re)register
  std::map<std::string, std::int64_t> rates = {{"A", 0}, {"B", 16}, {"C", 0}, {"D", 0}, {"E", 8}};
  TInvoiceSeller seller;
  std::uint64_t ticket = 0;
  {
    std::lock_guard<std::mutex> lock(pharmacy_lock_);
    const std::string first = store::EtimsMeta(store_, kMetaFirstOutbox);
    if (first.empty()) return false;
    const auto next = store::NextEtimsSale(store_, std::stoll(first));
    if (!next) return false;
    auto loaded = store::LoadSaleByReceipt(store_, next->receipt_no);
    if (!loaded) throw std::runtime_error("The sale " + next->receipt_no + " of the tax outbox is missing.");
    sale = std::move(*loaded);
    const auto stored = store::LoadEtimsInvoice(store_, sale.sale_id);
    if (stored && stored->status == "refused") return false;  // held until resent
    if (stored) invoice = *stored;
    invoice.sale_id = sale.sale_id;
    invoice.outbox_id = next->outbox_id;
    invoice.invoice_no = sale.sale_id;
    invoice.receipt_no = sale.receipt_no;
    for (const store::TEtimsCode& code : store::LoadEtimsCodes(store_, "04")) {
      const std::string rate = base::Trim(code.user_defined1);
      if (!rate.empty() &&
          std::all_of(rate.begin(), rate.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; }))
        rates[code.code] = std::llround(std::stod(rate));
    }
    std::string item_class = kFallbackItemClass;
    for (const store::TEtimsItemClass& known : store::LoadEtimsItemClasses(store_)) {
      const std::string name = base::LowerAscii(known.name);
      if (known.in_use && (name.find("medic") != std::string::npos || name.find("pharma") != std::string::npos)) {
        item_class = known.code;
        break;
      }
    }
    store::TPharmacySettings outlet;
    store::LoadSettings(store_, outlet);
    seller = {outlet.outlet_name, outlet.address_line, outlet.receipt_footer};
    for (const store::TSaleItemDetail& line : sale.items) {
      auto product = store::LoadEtimsProduct(store_, line.product_id);
      const auto catalogue = store::LoadCatalogueItem(store_, line.product_id);
      if (!product) {
        const auto units = UnitsOf(line.unit_label);
        product = store::TEtimsProduct{
            line.product_id, ItemCodeOf(line.product_id, units.first, units.second),         item_class, units.first,
            units.second,    TaxTypeOfMode(catalogue ? catalogue->tax_mode : line.tax_mode), ""};
        store::SaveEtimsProduct(store_, *product);
      }
      Json registration = Json::object();
      registration["itemCd"] = product->item_code;
      registration["itemClsCd"] = product->item_class;
      registration["itemTyCd"] = "2";
      registration["itemNm"] = Cut(catalogue ? catalogue->name : line.product_name, 200);
      registration["itemStdNm"] =
          catalogue && !catalogue->generic_name.empty() ? Json(Cut(catalogue->generic_name, 200)) : Json(nullptr);
      registration["orgnNatCd"] = "KE";
      registration["pkgUnitCd"] = product->packaging_unit;
      registration["qtyUnitCd"] = product->quantity_unit;
      registration["taxTyCd"] = product->tax_type;
      registration["btchNo"] = nullptr;
      registration["bcd"] = catalogue ? Json(Cut(catalogue->sku, 20)) : Json(nullptr);
      registration["dftPrc"] = Money(ToCents(catalogue ? catalogue->sell_price_kes : line.unit_price_kes));
      registration["addInfo"] = nullptr;
      registration["sftyQty"] = nullptr;
      registration["isrcAplcbYn"] = "N";
      registration["useYn"] = "Y";
      registration["regrId"] = kRegistrar;
      registration["regrNm"] = kRegistrarName;
      registration["modrId"] = kRegistrar;
      registration["modrNm"] = kRegistrarName;
      if (product->registered_digest != Digest(registration.dump())) registrations.emplace_back(*product, registration);
      items.push_back({product->item_code, product->item_class, line.product_name, product->packaging_unit,
                       product->quantity_unit, product->tax_type, line.qty, ToCents(line.unit_price_kes)});
    }
    // The body is fixed before its first send and kept; a resend after a
    // lost answer repeats it exactly.
    if (invoice.payload.empty()) {
      invoice.payload = BuildSaleRequest(sale, items, rates, seller).dump();
      invoice.status = "waiting";
      store::SaveEtimsInvoice(store_, invoice);
    }
    ticket = store_.CommittedTicket();
  }
  // Nothing leaves before the sale itself is safe on disk.
  if (!store_.WaitDurable(ticket)) throw std::runtime_error("The store could not confirm the sale is on disk.");

  const auto record = [&](const std::string& status, const std::string& code, const std::string& message) {
    invoice.status = status;
    invoice.result_code = code;
    invoice.message = message;
    std::lock_guard<std::mutex> lock(pharmacy_lock_);
    store::SaveEtimsInvoice(store_, invoice);
  };
  const auto wait_and_stop = [&](const std::string& code, const std::string& message) {
    record("waiting", code, message);
    std::lock_guard<std::mutex> lock(state_mutex_);
    last_error_ = message;
    backoff_ = std::clamp(backoff_ * 2, options_.first_backoff, options_.max_backoff);
    next_try_ = std::chrono::steady_clock::now() + backoff_;
    return false;
  };
  // Retryable: transport failures, 5xx, busy and unknown-error codes.
  const auto retryable = [](const TCallResult& result) {
    return !result.reached || result.http_status >= 500 || result.code == "990" || result.code == "995" ||
           result.code == "999" || result.code == "922" || result.code == "991" || result.code == "992";
  };

  for (auto& [product, registration] : registrations) {
    const TCallResult saved = Call(settings, "/saveItem", registration, true);
    if (retryable(saved)) return wait_and_stop(saved.code, saved.message);
    if (saved.code != "000" && saved.code != "994")
      return record("refused", saved.code, "KRA refused the item " + product.item_code + ": " + saved.message), false;
    product.registered_digest = Digest(registration.dump());
    std::lock_guard<std::mutex> lock(pharmacy_lock_);
    store::SaveEtimsProduct(store_, product);
  }

  invoice.attempts += 1;
  invoice.last_attempt_at = platform::NowIsoSeconds();
  {
    std::lock_guard<std::mutex> lock(pharmacy_lock_);
    store::SaveEtimsInvoice(store_, invoice);
  }
  const TCallResult sent = Call(settings, "/saveTrnsSalesOsdc", ParseJsonText(invoice.payload), true);
  Json data = sent.data;
  if (sent.reached && sent.code == "994") {
    // Already filed (an earlier answer was lost): take its receipt data back.
    const TCallResult found = Call(settings, "/selectInvoiceDetails", {{"invcNo", invoice.invoice_no}}, true);
    data = Json::object();
    if (found.reached && found.code == "000" && found.data.is_object() && found.data.contains("salesList") &&
        found.data["salesList"].is_array() && !found.data["salesList"].empty()) {
      const Json& first = found.data["salesList"][0];
      if (first.is_object() && first.contains("receipt") && first["receipt"].is_object()) data = first["receipt"];
    }
  } else if (retryable(sent)) {
    return wait_and_stop(sent.code, sent.message.empty() ? "KRA is busy; the invoice waits." : sent.message);
  } else if (sent.code != "000") {
    return record("refused", sent.code, sent.message), false;
  }
  if (!data.is_object()) data = Json::object();
  invoice.current_receipt_no = Str(data, "curRcptNo");
  invoice.total_receipt_no = Str(data, "totRcptNo");
  invoice.internal_data = Str(data, "intrlData");
  invoice.receipt_signature = Str(data, "rcptSign");
  invoice.control_unit_time = CompactTime(Str(data, "sdcDateTime"));
  if (Str(data, "sdcDateTime").empty()) invoice.control_unit_time.clear();
  invoice.control_unit_id = Str(settings.device, "sdcId");
  invoice.mrc_no = Str(settings.device, "mrcNo");
  invoice.qr_text = invoice.receipt_signature.empty() ? std::string()
                                                      : VerificationUrl(settings.environment, settings.pin,
                                                                        settings.branch, invoice.receipt_signature);
  invoice.sent_at = platform::NowIsoSeconds();
  record("sent", sent.code, sent.code == "994" ? "KRA already held this invoice." : sent.message);
  std::lock_guard<std::mutex> lock(state_mutex_);
  backoff_ = std::chrono::milliseconds(0);
  last_error_.clear();
  return true;
}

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
  std::lock_guard<std::mutex> lock(pharmacy_lock_);
  const std::string first = store::EtimsMeta(store_, kMetaFirstOutbox);
  const store::TEtimsCounts counts = store::CountEtimsInvoices(store_, first.empty() ? 0 : std::stoll(first));
  out["sent"] = counts.sent;
  out["waiting"] = first.empty() ? 0 : counts.waiting;
  out["refused"] = counts.refused;
  out["lastSendAt"] = counts.last_sent_at;
  out["codesRefreshedAt"] = store::EtimsMeta(store_, kMetaCodesAt);
  Json refused = Json::array();
  for (const store::TEtimsInvoice& invoice : store::RefusedEtimsInvoices(store_))
    refused.push_back({{"receiptNo", invoice.receipt_no},
                       {"invoiceNo", invoice.invoice_no},
                       {"resultCode", invoice.result_code},
                       {"message", invoice.message}});
  out["refusedInvoices"] = std::move(refused);
  {
    std::lock_guard<std::mutex> state(state_mutex_);
    out["lastError"] = last_error_;
  }
  return out;
}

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
            product->registered_digest.clear();
            store::SaveEtimsProduct(store_, *product);
          }
      invoice.status = "waiting";
      invoice.payload.clear();
      invoice.message = "Sent again on request.";
      store::SaveEtimsInvoice(store_, invoice);
      ++queued;
    }
  }
  if (!only.empty() && queued == 0)
    return {{"ok", false}, {"error", "No refused invoice has the receipt number " + only + "."}};
  {
    std::lock_guard<std::mutex> state(state_mutex_);
    backoff_ = std::chrono::milliseconds(0);
    next_try_ = {};
  }
  RunPass(jobs::TCancelToken{});
  Json out = Status();
  out["queued"] = queued;
  return out;
}

void RegisterEtims(net::TRouter& router, TEtimsService& service) {
  const auto send = [](const Json& body, net::THttpResponse& response) {
    const bool ok = body.value("ok", false);
    net::SendJSON(body.dump(-1, ' ', false, Json::error_handler_t::replace), ok ? 200 : 422, response);
  };
  router.Add({"POST", "/api/zarvik/etims/connect", net::TStage::kSuite, net::TLockPolicy::kNone,
              [&service, send](const net::THttpRequest&, net::THttpResponse& response) {
                Json answer = service.Connect();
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
  for (const store::TEtimsItemClass& known : store::LoadEtimsItemClasses(db)) {
    const std::string name = base::LowerAscii(known.name);
    if (known.in_use && (name.find("medic") != std::string::npos || name.find("pharma") != std::string::npos)) {
      item_class = known.code;
      break;
    }
  }
  const auto units = UnitsOf(unit_label);
  return store::TEtimsProduct{product_id,
                              ItemCodeOf(product_id, units.first, units.second),
                              item_class,
                              units.first,
                              units.second,
                              TaxTypeOfMode(tax_mode),
                              ""};
}

}  // namespace apotrax::suite::etims
