/*
 * Answers an HTTP client as a tax invoicing service would, from state held in memory, and keeps a
 * record of what the client did wrong. A request enters at Handle, which issues or checks a token,
 * parses the body and passes it to a checker for that call; the answer goes out through Reply,
 * Refuse or a directly built response. A client must fetch a token, initialise the device, then
 * register items before it can file sales or stock movements that name them. All of this state
 * sits behind mutex_, which Handle holds for the whole request, so tests can read or steer it
 * between requests.
 */
#include "tests/etims/fake_kra.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>
#include <random>

#include "base/text.h"

namespace apotrax::testing {
namespace {

using Json = TFakeKra::Json;

// Adds three hours to the UTC clock and formats the result as if it were UTC, so the host's time
// zone has no effect. 22:30 UTC on 31 January comes out as 01:30 on 1 February. The text has 14
// digits, which leaves room for the terminator in the buffer.
std::string NowEat() {
  const std::time_t now = std::time(nullptr) + 3 * 3600;
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[16];
  std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &utc);
  return text;
}

// The seed is fixed and the engine lives across calls, so a run that makes the same calls in the
// same order gets the same tokens, keys and signatures. An extra call shifts every value after it.
// The alphabet must not be empty, because its size is the divisor.
std::string RandomOf(const char* alphabet, int length) {
  static std::mt19937 engine(12345);
  const std::string chars(alphabet);
  std::string out;
  for (int i = 0; i < length; ++i) out += chars[engine() % chars.size()];
  return out;
}

// Encodes with padding, for the Basic authorization header that Handle expects. The casts to
// unsigned char stop bytes above 127 from being sign-extended and spilling into the neighbouring
// bits.
std::string Base64(const std::string& bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size, not i < size - 2, because the size is unsigned and the subtraction
  // would wrap for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
  }
  // One or two bytes are left over. For the single byte "M" (77), the top six bits give 19, T, the
  // remaining two bits shifted up give 16, Q, and two '=' fill the group: "TQ==".
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Empty text counts as not being digits, so a missing date fails instead of passing a loop that
// never runs.
bool AllDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Collects what is wrong with one request body.
class TChecker {
 public:
  // The name of the call, put in front of the recorded problem so a test can tell which request it
  // came from.
  explicit TChecker(std::string where) : where_(std::move(where)) {}
  // A missing key and an explicit null are treated alike: a problem if required, otherwise an
  // empty result. The length limit counts bytes, not characters. Text that is too long is still
  // returned, so callers must look at Problems() before they rely on a value.
  std::string Text(const Json& object, const char* key, std::size_t max, bool required) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
      if (required) Problem(std::string(key) + " is required");
      return {};
    }
    if (!found->is_string()) {
      Problem(std::string(key) + " must be text");
      return {};
    }
    const std::string value = found->get<std::string>();
    if (required && value.empty()) Problem(std::string(key) + " is empty");
    if (value.size() > max) Problem(std::string(key) + " is longer than " + std::to_string(max));
    return value;
  }
  // A money or quantity field: a JSON number with at most two decimals, in cents.
  std::int64_t Cents(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number()) {
      Problem(std::string(key) + " must be a number");
      return 0;
    }
    // Binary doubles rarely hold cents exactly: 0.29 * 100 gives 28.999999999999996. The small
    // tolerance accepts that and rounding yields 29, while a value such as 0.125 gives 12.5 and is
    // reported.
    const double value = found->get<double>();
    const double cents = value * 100.0;
    if (std::fabs(cents - std::round(cents)) > 1e-6) Problem(std::string(key) + " has more than two decimals");
    return std::llround(cents);
  }
  // Tests the JSON type, not just the value: 3 is accepted but 3.0 is parsed as a floating-point
  // number and reported. The 0 returned on failure lets the caller carry on with its other checks.
  std::int64_t Whole(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number_integer()) {
      Problem(std::string(key) + " must be a whole number");
      return 0;
    }
    return found->get<std::int64_t>();
  }
  // Tests length and digits, not the calendar. Fixed-width digits are what let callers compare
  // dates as plain text. The key is used just for the message, so it may be a dotted name such as
  // receipt.rcptPbctDt.
  void Date(const std::string& value, std::size_t length, const char* key) {
    if (value.size() != length || !AllDigits(value))
      Problem(std::string(key) + " must be " + std::to_string(length) + " digits");
  }
  // Keeps the first problem and drops later ones. Callers can therefore run on with the empty or
  // zero defaults of failed fields: the follow-on complaints these cause do not replace the real
  // reason. It also means the order of the checks decides which message the client sees.
  void Problem(const std::string& text) {
    if (problems_.empty()) problems_ = where_ + ": " + text;
  }
  const std::string& Problems() const { return problems_; }

 private:
  std::string where_;
  std::string problems_;
};

// Whole percent for a tax letter; A, C, D and unknown letters give 0. CodeLists publishes the same
// rates as text, so a change here needs the same change there, or clients that follow the list
// would be refused.
std::int64_t RateOf(const std::string& tax_type) {
  if (tax_type == "B") return 16;
  if (tax_type == "E") return 8;
  return 0;
}

// Tax inside a VAT-inclusive amount, rounded half up to the cent.
std::int64_t InclusiveTax(std::int64_t amount_cents, std::int64_t rate) {
  // Adding half the divisor before dividing does the rounding in integers. For 1.00 at 16 percent:
  // (2 * 100 * 16 + 116) / 232 = 3316 / 232 = 14, where the exact tax is 13.79 cents. The factor 2
  // keeps the half whole when 100 + rate is odd.
  if (rate == 0) return 0;
  return (2 * amount_cents * rate + (100 + rate)) / (2 * (100 + rate));
}

// Builds the nested answer to /selectCodeList: each class holds its codes in dtlList. The tax
// class carries a rate in userDfnCd1, as text.
Json CodeLists() {
  Json tax = Json::array();
  for (const auto& [code, name, rate] :
       std::vector<std::tuple<std::string, std::string, std::string>>{{"A", "A-Exempt", "0"},
                                                                      {"B", "B-16.00%", "16"},
                                                                      {"C", "C-0%", "0"},
                                                                      {"D", "D-Non-VAT", "0"},
                                                                      {"E", "E-8%", "8"}})
    tax.push_back(
        {{"cd", code}, {"cdNm", name}, {"cdDesc", name}, {"srtOrd", 1}, {"useYn", "Y"}, {"userDfnCd1", rate}});
  // Builds the entries of the classes that have no rate, with userDfnCd1 present but null.
  const auto simple = [](const std::vector<std::pair<std::string, std::string>>& pairs) {
    Json list = Json::array();
    for (const auto& [code, name] : pairs)
      list.push_back({{"cd", code}, {"cdNm", name}, {"useYn", "Y"}, {"userDfnCd1", nullptr}});
    return list;
  };
  Json classes = Json::array();
  classes.push_back({{"cdCls", "04"}, {"cdClsNm", "Taxation Type"}, {"useYn", "Y"}, {"dtlList", tax}});
  classes.push_back(
      {{"cdCls", "07"},
       {"cdClsNm", "Payment Type"},
       {"useYn", "Y"},
       {"dtlList",
        simple({{"01", "CASH"}, {"02", "CREDIT"}, {"05", "CARD"}, {"06", "MOBILE MONEY"}, {"07", "OTHER"}})}});
  classes.push_back({{"cdCls", "10"},
                     {"cdClsNm", "Quantity Unit"},
                     {"useYn", "Y"},
                     {"dtlList", simple({{"U", "Pieces/item"}, {"BX", "Box"}, {"PA", "packet"}, {"TU", "tube"}})}});
  classes.push_back({{"cdCls", "17"},
                     {"cdClsNm", "Packing Unit"},
                     {"useYn", "Y"},
                     {"dtlList", simple({{"NT", "NET"}, {"BQ", "Bottle"}, {"CT", "Carton"}, {"OU", "Outer"}})}});
  return classes;
}

// Both the published class list and the check in SaveItem read this one set, so a class that is
// offered is also accepted at registration.
const std::set<std::string>& ItemClasses() {
  static const std::set<std::string> classes = {"5110000000", "5310000000", "5020000000"};
  return classes;
}

}  // namespace

TFakeKra::TFakeKra() {
  // The handler captures this, so the object must stay at the same address for as long as server_
  // can call it.
  server_.SetHandler([this](const net::THttpRequest& request) { return Handle(request); });
}

// Arms a fault for the next count sale requests; each one uses up a turn, and a count of 0
// switches faults off. The delay matters for kSilence and kLateAnswer alone. A second call
// replaces the first instead of queueing behind it.
void TFakeKra::FailSales(TFault fault, int count, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  fault_ = fault;
  fault_count_ = count;
  fault_delay_ = delay;
}

// Applies to sales that reach the Sale checks, refused ones included, except where kLateAnswer
// supplies its own delay.
void TFakeKra::SetSaleDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  sale_delay_ = delay;
}

// Clients holding a token get 401 on their next call and must fetch a new one. The device key,
// items and invoices stay as they were.
void TFakeKra::ExpireTokens() {
  std::lock_guard<std::mutex> lock(mutex_);
  tokens_.clear();
}

// Later sales, stock movements and stock levels that name an item are refused until it is saved
// again. The stock totals and filed invoices are kept.
void TFakeKra::ForgetItems() {
  std::lock_guard<std::mutex> lock(mutex_);
  items_.clear();
}

// Affects calls under the service prefix; tokens are still issued while down.
void TFakeKra::SetDown(bool down) {
  std::lock_guard<std::mutex> lock(mutex_);
  down_ = down;
}

void TFakeKra::SetStockDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  stock_delay_ = delay;
}

// Includes every kind of call answered with "000", such as device initialisation and code lists,
// in the order received. The entries are copies, so the caller can read them without the lock.
std::vector<TFakeKra::TLogEntry> TFakeKra::Accepted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<TLogEntry> out;
  for (const TLogEntry& entry : log_)
    if (entry.result_code == "000") out.push_back(entry);
  return out;
}

// Signed sums of accepted movements per item, in hundredths of a unit: 250 means 2.5. Sales alone
// do not change them; the client has to send the matching /insertStockIO.
std::map<std::string, std::int64_t> TFakeKra::Stock() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stock_;
}

std::vector<TFakeKra::TLogEntry> TFakeKra::Log() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

// Credit notes arrive on the same path, so they are in this list too; rcptTyCd tells them from
// sales.
std::vector<Json> TFakeKra::AcceptedSales() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Json> out;
  for (const TLogEntry& entry : log_)
    if (entry.path == "/saveTrnsSalesOsdc" && entry.result_code == "000") out.push_back(entry.body);
  return out;
}

// Holds refusals and failed authorization, which point to a client mistake. Injected faults, down
// time, "001" and "994" answers are left out, so a test can expect this list to be empty even
// while it provokes those.
std::vector<std::string> TFakeKra::Problems() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return problems_;
}

// Counts refused token requests as well as granted ones, which lets a test see whether the client
// reuses its token.
int TFakeKra::TokenCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return token_calls_;
}

// Logs the call and wraps the result. The HTTP status is 200 whatever the result code, so a client
// has to read resultCd to learn the outcome. The caller must already hold mutex_, as Handle does;
// this and the other handlers do not lock it themselves.
TScriptedAnswer TFakeKra::Reply(const std::string& path, const Json& body, const std::string& code,
                                const std::string& message, Json data, std::int64_t invoice_no) {
  log_.push_back({path, body, code, invoice_no});
  const Json answer = {{"resultCd", code}, {"resultMsg", message}, {"resultDt", NowEat()}, {"data", std::move(data)}};
  return {200, "application/json", answer.dump(), {}, {}, {}, false};
}

TScriptedAnswer TFakeKra::Refuse(const std::string& path, const Json& body, const std::string& code,
                                 const std::string& message) {
  problems_.push_back(code + " " + message);
  return Reply(path, body, code, message);
}

TScriptedAnswer TFakeKra::Handle(const net::THttpRequest& request) {
  // Held until the return, so each request sees and changes the state as one step. Calling one of
  // the public accessors from here or from a helper would lock the same mutex twice. Delays are
  // just stored in the answer, so no time is spent waiting under this lock.
  std::unique_lock<std::mutex> lock(mutex_);
  // The token service.
  if (request.path == "/v1/token/generate") {
    ++token_calls_;
    const std::string expected = "Basic " + Base64(std::string(kConsumerKey) + ":" + std::string(kConsumerSecret));
    if (request.method != "GET" || request.QueryParam("grant_type") != "client_credentials" ||
        request.Header("Authorization") != expected) {
      problems_.push_back("token refused");
      return {401,
              "application/json",
              R"({"errorCode":"401.002.01","errorMessage":"Invalid Authentication passed"})",
              {},
              {},
              {},
              false};
    }
    // Each token is added beside the earlier ones, which stay valid. The stated lifetime is not
    // enforced by a clock here; tokens end when ExpireTokens clears the set.
    const std::string token = "tok-" + RandomOf("abcdefghijklmnopqrstuvwxyz0123456789", 24);
    tokens_.insert(token);
    return {200, "application/json", Json({{"access_token", token}, {"expires_in", "3599"}}).dump(), {}, {}, {}, false};
  }
  const std::string prefix = "/etims-api";
  if (request.path.rfind(prefix + "/", 0) != 0) return {404, "text/plain", "not here", {}, {}, {}, false};
  // Drops the prefix but keeps the slash, so the comparisons below, and the log, use paths such as
  // /saveItem.
  const std::string path = request.path.substr(prefix.size());
  // Comes before the authorization check, so a client with an expired token also sees 503 and no
  // problem is recorded. The body is not parsed yet, hence the null in the log.
  if (down_) {
    log_.push_back({path, nullptr, "down", 0});
    return {503, "text/plain", "Service Unavailable", {}, {}, {}, false};
  }
  const std::string authorization = request.Header("Authorization");
  // The prefix is tested first, so substr(7) runs on text that is at least that long.
  if (authorization.rfind("Bearer ", 0) != 0 || tokens_.count(authorization.substr(7)) == 0) {
    problems_.push_back("expired token on " + path);
    return {401, "application/json", R"({"fault":{"faultstring":"Access Token expired"}})", {}, {}, {}, false};
  }
  if (request.method != "POST") return Refuse(path, nullptr, "912", "Request method is not POST");
  // A prefix match, so a parameter such as a charset may follow the type.
  if (base::LowerAscii(request.Header("Content-Type")).rfind("application/json", 0) != 0)
    return Refuse(path, nullptr, "900", "Content-Type is not application/json");
  // The false argument makes malformed JSON come back as a discarded value instead of an
  // exception. That value is not an object, so broken text, arrays and bare values all get the
  // same refusal.
  const Json body = Json::parse(request.body, nullptr, false);
  if (!body.is_object()) return Refuse(path, nullptr, "911", "There is no request full text");

  // Handled before the header check because its answer is what gives the client the cmcKey those
  // headers must carry.
  if (path == "/selectInitOsdcInfo") {
    TChecker check("init");
    const std::string tin = check.Text(body, "tin", 11, true);
    const std::string branch = check.Text(body, "bhfId", 2, true);
    const std::string serial = check.Text(body, "dvcSrlNo", 100, true);
    if (!check.Problems().empty()) return Refuse(path, body, "910", check.Problems());
    if (tin != kPin || branch != kBranch || serial != kSerial)
      return Refuse(path, body, "901", "It is not valid device");
    // Initialisation succeeds once per object. A client that loses the key cannot ask for it
    // again, so it has to store it from the first answer.
    if (device_installed_) return Refuse(path, body, "902", "This device is installed");
    device_installed_ = true;
    cmc_key_ = RandomOf("ABCDEF0123456789", 64);
    Json info = {{"tin", kPin},
                 {"taxprNm", "DUKA BORA PHARMACY LTD"},
                 {"bsnsActv", "retail"},
                 {"bhfId", kBranch},
                 {"bhfNm", "Headquarter"},
                 {"bhfOpenDt", "20240101"},
                 {"prvncNm", "NAIROBI"},
                 {"dstrtNm", "WESTLANDS"},
                 {"sctrNm", "PARKLANDS"},
                 {"locDesc", "Limuru Road"},
                 {"hqYn", "Y"},
                 {"mgrNm", "Amina"},
                 {"mgrTelNo", "0711000222"},
                 {"mgrEmail", "amina@example.com"},
                 {"dvcId", "KRACU0100000001"},
                 {"sdcId", "KRACU0100000001"},
                 {"mrcNo", "WIS01000001"},
                 {"cmcKey", cmc_key_}};
    return Reply(path, body, "000", "Successful", {{"info", info}});
  }
  // Every later call names the taxpayer, branch and communication key.
  if (request.Header("tin").empty() || request.Header("bhfId").empty() || request.Header("cmcKey").empty())
    return Refuse(path, body, "900", "There is no header information");
  if (request.Header("tin") != kPin || request.Header("bhfId") != kBranch || request.Header("cmcKey") != cmc_key_)
    return Refuse(path, body, "901", "It is not valid device");

  if (path == "/selectCodeList" || path == "/selectItemClsList") {
    TChecker check(path);
    const std::string since = check.Text(body, "lastReqDt", 14, true);
    check.Date(since, 14, "lastReqDt");
    if (!check.Problems().empty()) return Refuse(path, body, "910", check.Problems());
    // The lists last changed on 1 January 2026.
    if (since >= "20260101000000") return Reply(path, body, "001", "There is no search result");
    if (path == "/selectCodeList") return Reply(path, body, "000", "Successful", {{"clsList", CodeLists()}});
    Json classes = Json::array();
    for (const std::string& code : ItemClasses())
      classes.push_back({{"itemClsCd", code},
                         {"itemClsNm", code == "5110000000" ? "Medicines" : "Other goods"},
                         {"itemClsLvl", 4},
                         {"taxTyCd", code == "5110000000" ? "A" : "B"},
                         {"mjrTgYn", "N"},
                         {"useYn", "Y"}});
    return Reply(path, body, "000", "Successful", {{"itemClsList", classes}});
  }
  if (path == "/saveItem") return SaveItem(body);
  if (path == "/insertStockIO" || path == "/saveStockMaster") {
    TScriptedAnswer answer = path == "/insertStockIO" ? StockIO(body) : StockMaster(body);
    // Set after the checks have run, so refused stock calls are delayed as well.
    answer.delay = stock_delay_;
    return answer;
  }
  if (path == "/saveTrnsSalesOsdc") {
    // The turn is used up before the body is looked at, so an invalid sale consumes a fault too.
    const TFault fault = fault_count_ > 0 ? fault_ : TFault::kNone;
    if (fault_count_ > 0) --fault_count_;
    const auto delay = fault_delay_;
    // The cases that return here log the attempt but skip Sale: nothing is checked or filed and
    // the invoice number stays free for a retry. kLateAnswer falls to the default, so its sale is
    // filed in full and only the answer is slow.
    switch (fault) {
      case TFault::kResult999:
        return Reply(path, body, "999", "Unknown error");
      case TFault::kHttp503:
        log_.push_back({path, body, "503", 0});
        return {503, "text/plain", "Service Unavailable", {}, {}, {}, false};
      case TFault::kDrop:
        log_.push_back({path, body, "dropped", 0});
        return {200, "", "", {}, {}, {}, true};
      case TFault::kSilence:
        log_.push_back({path, body, "silence", 0});
        return {200, "", "", delay, {}, {}, true};
      default:
        break;
    }
    TScriptedAnswer answer = Sale(body);
    answer.delay = fault == TFault::kLateAnswer ? delay : sale_delay_;
    return answer;
  }
  if (path == "/selectInvoiceDetails") {
    TChecker check(path);
    const std::int64_t number = check.Whole(body, "invcNo");
    if (!check.Problems().empty()) return Refuse(path, body, "910", check.Problems());
    // Contains accepted invoices alone. After a lost or late answer, a client can use this call to
    // learn whether its sale was filed and to recover the receipt; "001" means it was not.
    const auto found = invoices_.find(number);
    if (found == invoices_.end()) return Reply(path, body, "001", "There is no search result");
    return Reply(path, body, "000", "Successful",
                 {{"salesList", Json::array({{{"invcNo", number}, {"receipt", found->second}}})}});
  }
  return Refuse(path, body, "910", "Unknown call " + path);
}

// Checks an item and stores it under its code. Sale, StockIO and StockMaster look codes up in
// items_, so this has to succeed before any of them can use the item.
TScriptedAnswer TFakeKra::SaveItem(const Json& body) {
  TChecker check("saveItem");
  const std::string code = check.Text(body, "itemCd", 20, true);
  const std::string item_class = check.Text(body, "itemClsCd", 10, true);
  check.Text(body, "itemTyCd", 5, true);
  check.Text(body, "itemNm", 200, true);
  check.Text(body, "itemStdNm", 200, false);
  check.Text(body, "orgnNatCd", 5, true);
  check.Text(body, "pkgUnitCd", 5, true);
  check.Text(body, "qtyUnitCd", 5, true);
  const std::string tax = check.Text(body, "taxTyCd", 5, true);
  check.Text(body, "bcd", 20, false);
  check.Cents(body, "dftPrc");
  for (const char* flag : {"isrcAplcbYn", "useYn"}) {
    const std::string value = check.Text(body, flag, 1, true);
    if (value != "Y" && value != "N") check.Problem(std::string(flag) + " must be Y or N");
  }
  for (const char* who : {"regrId", "modrId"}) check.Text(body, who, 20, true);
  for (const char* who : {"regrNm", "modrNm"}) check.Text(body, who, 60, true);
  // The length test comes first, so tax[0] is read only when there is exactly one character.
  if (tax.size() != 1 || tax[0] < 'A' || tax[0] > 'E') check.Problem("taxTyCd must be A to E");
  if (!item_class.empty() && ItemClasses().count(item_class) == 0) check.Problem("itemClsCd is not a known class");
  if (!check.Problems().empty()) return Refuse("/saveItem", body, "910", check.Problems());
  // Saving a known code replaces the whole earlier body, so a repeat is an update, not a duplicate
  // error.
  items_[code] = body;
  return Reply("/saveItem", body, "000", "Successful");
}

// Checks a sale or credit note in stages: header fields, receipt block, each line, totals against
// the lines, and for a credit note the original sale. Duplicate and sequence tests follow, and
// state changes only once everything has passed.
TScriptedAnswer TFakeKra::Sale(const Json& body) {
  const std::string path = "/saveTrnsSalesOsdc";
  TChecker check("sale");
  check.Text(body, "trdInvcNo", 50, true);
  const std::int64_t number = check.Whole(body, "invcNo");
  const std::int64_t original = check.Whole(body, "orgInvcNo");
  check.Text(body, "custTin", 11, false);
  check.Text(body, "custNm", 60, false);
  const std::string receipt_type = check.Text(body, "rcptTyCd", 5, true);
  const std::string payment = check.Text(body, "pmtTyCd", 5, false);
  const std::string status = check.Text(body, "salesSttsCd", 5, true);
  const std::string confirmed = check.Text(body, "cfmDt", 14, true);
  const std::string sale_date = check.Text(body, "salesDt", 8, true);
  check.Date(confirmed, 14, "cfmDt");
  check.Date(sale_date, 8, "salesDt");
  if (confirmed.substr(0, 8) != sale_date) check.Problem("cfmDt does not start with salesDt");
  // Both sides are 14-digit local times, so comparing text compares time. A client whose clock
  // runs ahead of this one is refused.
  if (confirmed > NowEat()) check.Problem("cfmDt is in the future");
  if (receipt_type != "S" && receipt_type != "R") check.Problem("rcptTyCd must be S or R");
  if (receipt_type == "S" && original != 0) check.Problem("orgInvcNo must be 0 on a sale");
  if (status != "02") check.Problem("salesSttsCd must be 02");
  // The empty entry stands for an absent pmtTyCd, which is optional and comes back from Text as
  // empty text.
  static const std::set<std::string> kPayments = {"", "01", "02", "03", "04", "05", "06", "07"};
  if (kPayments.count(payment) == 0) check.Problem("pmtTyCd is not a payment code");
  if (number < 1) check.Problem("invcNo must be 1 or more");
  const std::string accepted = check.Text(body, "prchrAcptcYn", 1, true);
  if (accepted != "Y" && accepted != "N") check.Problem("prchrAcptcYn must be Y or N");
  for (const char* who : {"regrId", "modrId"}) check.Text(body, who, 20, true);
  for (const char* who : {"regrNm", "modrNm"}) check.Text(body, who, 60, true);
  check.Text(body, "remark", 400, false);

  const auto receipt = body.find("receipt");
  if (receipt == body.end() || !receipt->is_object()) {
    check.Problem("receipt is required");
  } else {
    const std::string published = check.Text(*receipt, "rcptPbctDt", 14, true);
    check.Date(published, 14, "receipt.rcptPbctDt");
    const std::string receipt_accepted = check.Text(*receipt, "prchrAcptcYn", 1, true);
    if (receipt_accepted != "Y" && receipt_accepted != "N") check.Problem("receipt.prchrAcptcYn must be Y or N");
    for (const char* key : {"custMblNo", "trdeNm", "topMsg", "btmMsg"}) check.Text(*receipt, key, 20, false);
    check.Text(*receipt, "adrs", 200, false);
  }

  // Sums in cents, by tax letter and overall, built from the lines so the totals the client sent
  // can be compared with them.
  std::map<std::string, std::int64_t> taxable, tax;
  std::int64_t total_taxable = 0, total_tax = 0, total = 0;
  const auto items = body.find("itemList");
  std::int64_t lines = 0;
  if (items == body.end() || !items->is_array() || items->empty()) {
    check.Problem("itemList is required");
  } else {
    for (const Json& line : *items) {
      ++lines;
      if (!line.is_object()) {
        check.Problem("itemList entries must be objects");
        break;
      }
      if (check.Whole(line, "itemSeq") != lines) check.Problem("itemSeq must run 1, 2, 3...");
      const std::string code = check.Text(line, "itemCd", 20, true);
      check.Text(line, "itemClsCd", 10, false);
      check.Text(line, "itemNm", 200, true);
      check.Text(line, "pkgUnitCd", 5, true);
      check.Text(line, "qtyUnitCd", 5, true);
      const std::string letter = check.Text(line, "taxTyCd", 5, true);
      check.Cents(line, "pkg");
      const std::int64_t qty = check.Cents(line, "qty");
      const std::int64_t price = check.Cents(line, "prc");
      const std::int64_t supply = check.Cents(line, "splyAmt");
      const std::int64_t discount_rate = check.Cents(line, "dcRt");
      const std::int64_t discount = check.Cents(line, "dcAmt");
      const std::int64_t line_taxable = check.Cents(line, "taxblAmt");
      const std::int64_t line_tax = check.Cents(line, "taxAmt");
      const std::int64_t line_total = check.Cents(line, "totAmt");
      if (letter.size() != 1 || letter[0] < 'A' || letter[0] > 'E') check.Problem("taxTyCd must be A to E");
      // Any earlier problem, even one in the header, ends the loop here. The arithmetic below
      // therefore runs on well-formed values only; the partial sums this leaves cannot change the
      // message, since the first problem is kept.
      if (!check.Problems().empty()) break;
      if (items_.count(code) == 0) {
        check.Problem("item " + code + " is not registered");
        break;
      }
      // qty and prc are in cents, so their product is in cents squared.
      if (std::llabs(price * qty - supply * 100) > 100 * 1) check.Problem("splyAmt is not prc x qty");
      // dcRt is a percentage read in hundredths, so 5 percent is 500 and one cent of discount
      // weighs 10000. For 18.53 at 5 percent, 1853 * 500 = 926500 against 93 * 10000 = 930000 is
      // within the cent.
      if (std::llabs(supply * discount_rate - discount * 10000) > 10000) check.Problem("dcAmt is not splyAmt x dcRt");
      if (line_taxable != supply - discount) check.Problem("taxblAmt is not splyAmt - dcAmt");
      if (std::llabs(InclusiveTax(line_taxable, RateOf(letter)) - line_tax) > 1)
        check.Problem("taxAmt of line " + std::to_string(lines) + " is wrong");
      if (line_total != line_taxable) check.Problem("totAmt of a line must equal taxblAmt (prices include VAT)");
      taxable[letter] += line_taxable;
      tax[letter] += line_tax;
      total_taxable += line_taxable;
      total_tax += line_tax;
      total += line_total;
    }
  }
  if (check.Whole(body, "totItemCnt") != lines) check.Problem("totItemCnt is not the number of lines");
  // Goes through all five letters, used or not. A letter without lines has sums of zero, and its
  // fields must still be present as numbers. Sums may differ by one cent; rates must match
  // exactly, so B needs 16, read as 1600.
  for (const std::string letter : {"A", "B", "C", "D", "E"}) {
    if (std::llabs(check.Cents(body, ("taxblAmt" + letter).c_str()) - taxable[letter]) > 1)
      check.Problem("taxblAmt" + letter + " is not the sum of its lines");
    if (std::llabs(check.Cents(body, ("taxAmt" + letter).c_str()) - tax[letter]) > 1)
      check.Problem("taxAmt" + letter + " is not the sum of its lines");
    if (check.Cents(body, ("taxRt" + letter).c_str()) != RateOf(letter) * 100)
      check.Problem("taxRt" + letter + " is not the rate of " + letter);
  }
  if (std::llabs(check.Cents(body, "totTaxblAmt") - total_taxable) > 1) check.Problem("totTaxblAmt is wrong");
  if (std::llabs(check.Cents(body, "totTaxAmt") - total_tax) > 1) check.Problem("totTaxAmt is wrong");
  if (std::llabs(check.Cents(body, "totAmt") - total) > 1) check.Problem("totAmt is wrong");

  // A credit note names an invoice this service filed, a sale, and gives
  // back no more of an item than that sale had less earlier credit notes.
  std::map<std::string, std::int64_t> credit;
  // Runs only when nothing is wrong so far, which guarantees that itemList is an array of objects
  // in this body. The original was stored after passing the same checks, so its list can be read
  // directly too.
  if (receipt_type == "R" && check.Problems().empty()) {
    const std::string reason = check.Text(body, "rfdRsnCd", 5, true);
    static const std::set<std::string> kReasons = {"01", "02", "03", "04", "05", "06", "07",
                                                   "08", "09", "10", "11", "12", "13"};
    if (kReasons.count(reason) == 0) check.Problem("rfdRsnCd is not a credit-note reason");
    const auto found = invoice_bodies_.find(original);
    if (found == invoice_bodies_.end() || found->second.value("rcptTyCd", "") != "S") {
      check.Problem("orgInvcNo " + std::to_string(original) + " is not a filed sale");
    } else {
      const Json& sale = found->second;
      if (sale_date < sale.value("salesDt", "")) check.Problem("salesDt is before the original's");
      if (body.value("custTin", Json(nullptr)) != sale.value("custTin", Json(nullptr)))
        check.Problem("custTin differs from the original's");
      // An item may be spread over several lines, so both sides are added up by code before
      // comparing. With 10 sold (1000) and 4 credited before (400), a note for 7 gives 1100 and is
      // refused. An item absent from the sale has 0 sold, so any positive quantity is too much.
      std::map<std::string, std::int64_t> sold;
      for (const Json& line : sale["itemList"])
        sold[line.value("itemCd", "")] += std::llround(line.value("qty", 0.0) * 100);
      for (const Json& line : body["itemList"])
        credit[line.value("itemCd", "")] += std::llround(line.value("qty", 0.0) * 100);
      for (const auto& [code, qty] : credit)
        if (qty + credited_[original][code] > sold[code])
          check.Problem("credit note gives back more of " + code + " than invoice " + std::to_string(original) +
                        " sold");
    }
  }
  if (!check.Problems().empty()) {
    // Built here instead of through Refuse, which has no parameter for the invoice number, so that
    // the log entry can carry it.
    log_.push_back({path, body, "910", number});
    problems_.push_back("910 " + check.Problems());
    const Json answer = {
        {"resultCd", "910"}, {"resultMsg", check.Problems()}, {"resultDt", NowEat()}, {"data", nullptr}};
    return {200, "application/json", answer.dump(), {}, {}, {}, false};
  }
  // Tested before the sequence, because a number already used would also fail to follow the last
  // one and would get "910" instead of "994". It is not added to problems_.
  if (invoices_.count(number)) {
    log_.push_back({path, body, "994", number});
    const Json answer = {
        {"resultCd", "994"}, {"resultMsg", "Overlapped data"}, {"resultDt", NowEat()}, {"data", nullptr}};
    return {200, "application/json", answer.dump(), {}, {}, {}, false};
  }
  // Zero means nothing has been filed yet, so the first invoice may start at any number from 1.
  // After that each must be exactly one higher; refused invoices do not advance the count.
  if (last_invoice_ != 0 && number != last_invoice_ + 1) {
    const std::string text = "invcNo " + std::to_string(number) + " does not follow " + std::to_string(last_invoice_);
    problems_.push_back("910 " + text);
    log_.push_back({path, body, "910", number});
    const Json answer = {{"resultCd", "910"}, {"resultMsg", text}, {"resultDt", NowEat()}, {"data", nullptr}};
    return {200, "application/json", answer.dump(), {}, {}, {}, false};
  }
  // From here on the invoice is filed. The body is kept so later credit notes can be checked
  // against it, and the quantities given back are added to the original's total; for a sale,
  // credit is empty and that loop does nothing.
  last_invoice_ = number;
  invoice_bodies_[number] = body;
  for (const auto& [code, qty] : credit) credited_[original][code] += qty;
  ++receipt_counter_;
  Json data = {{"curRcptNo", receipt_counter_},
               {"totRcptNo", std::to_string(receipt_counter_)},
               {"intrlData", RandomOf("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 26)},
               {"rcptSign", RandomOf("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", 16)},
               {"sdcDateTime", NowEat()}};
  // Stores the receipt exactly as answered, for /selectInvoiceDetails; its presence also marks the
  // number as used.
  invoices_[number] = data;
  log_.push_back({path, body, "000", number});
  const Json answer = {{"resultCd", "000"}, {"resultMsg", "Successful"}, {"resultDt", NowEat()}, {"data", data}};
  return {200, "application/json", answer.dump(), {}, {}, {}, false};
}

// Checks a stock movement much as Sale checks its lines, then applies it to stock_ in one go at
// the end, so a refused body leaves the quantities untouched.
TScriptedAnswer TFakeKra::StockIO(const Json& body) {
  const std::string path = "/insertStockIO";
  TChecker check("stock");
  const std::int64_t number = check.Whole(body, "sarNo");
  check.Whole(body, "orgSarNo");
  const std::string registration = check.Text(body, "regTyCd", 5, true);
  if (registration != "A" && registration != "M") check.Problem("regTyCd must be A or M");
  check.Text(body, "custTin", 11, false);
  check.Text(body, "custNm", 100, false);
  check.Text(body, "custBhfId", 2, false);
  const std::string type = check.Text(body, "sarTyCd", 5, true);
  // The code decides the direction: kIn adds to stock and kOut takes away. Quantities themselves
  // are always sent as positive numbers.
  static const std::set<std::string> kIn = {"01", "02", "03", "04", "05", "06"};
  static const std::set<std::string> kOut = {"11", "12", "13", "14", "15", "16"};
  if (kIn.count(type) == 0 && kOut.count(type) == 0) check.Problem("sarTyCd is not a stock in/out code");
  const std::string occurred = check.Text(body, "ocrnDt", 8, true);
  check.Date(occurred, 8, "ocrnDt");
  if (occurred > NowEat().substr(0, 8)) check.Problem("ocrnDt is in the future");
  for (const char* who : {"regrId", "modrId"}) check.Text(body, who, 20, true);
  for (const char* who : {"regrNm", "modrNm"}) check.Text(body, who, 60, true);
  check.Text(body, "remark", 400, false);
  if (number < 1) check.Problem("sarNo must be 1 or more");

  std::map<std::string, std::int64_t> moved;
  std::int64_t total_taxable = 0, total_tax = 0, total = 0, lines = 0;
  const auto items = body.find("itemList");
  if (items == body.end() || !items->is_array() || items->empty()) {
    check.Problem("itemList is required");
  } else {
    for (const Json& line : *items) {
      ++lines;
      if (!line.is_object()) {
        check.Problem("itemList entries must be objects");
        break;
      }
      if (check.Whole(line, "itemSeq") != lines) check.Problem("itemSeq must run 1, 2, 3...");
      const std::string code = check.Text(line, "itemCd", 20, true);
      check.Text(line, "itemClsCd", 10, true);
      check.Text(line, "itemNm", 200, true);
      check.Text(line, "bcd", 20, false);
      check.Text(line, "pkgUnitCd", 5, true);
      check.Text(line, "qtyUnitCd", 5, true);
      const std::string expiry = check.Text(line, "itemExprDt", 8, false);
      if (!expiry.empty()) check.Date(expiry, 8, "itemExprDt");
      const std::string letter = check.Text(line, "taxTyCd", 5, true);
      check.Cents(line, "pkg");
      const std::int64_t qty = check.Cents(line, "qty");
      const std::int64_t price = check.Cents(line, "prc");
      const std::int64_t supply = check.Cents(line, "splyAmt");
      const std::int64_t discount = check.Cents(line, "totDcAmt");
      const std::int64_t line_taxable = check.Cents(line, "taxblAmt");
      const std::int64_t line_tax = check.Cents(line, "taxAmt");
      const std::int64_t line_total = check.Cents(line, "totAmt");
      if (letter.size() != 1 || letter[0] < 'A' || letter[0] > 'E') check.Problem("taxTyCd must be A to E");
      // As in Sale, one problem anywhere stops the line loop before any lookup or arithmetic.
      if (!check.Problems().empty()) break;
      if (items_.count(code) == 0) {
        check.Problem("item " + code + " is not registered");
        break;
      }
      if (qty <= 0) check.Problem("qty must be positive");
      if (std::llabs(price * qty - supply * 100) > 100) check.Problem("splyAmt is not prc x qty");
      if (line_taxable != supply - discount) check.Problem("taxblAmt is not splyAmt - totDcAmt");
      if (std::llabs(InclusiveTax(line_taxable, RateOf(letter)) - line_tax) > 1)
        check.Problem("taxAmt of line " + std::to_string(lines) + " is wrong");
      if (line_total != line_taxable) check.Problem("totAmt of a line must equal taxblAmt");
      // Collected by item first, so several lines for one code add up. An incoming 3.00 adds 300;
      // the same line with an outgoing code adds -300. There is no lower bound, so stock can go
      // below zero.
      moved[code] += kIn.count(type) ? qty : -qty;
      total_taxable += line_taxable;
      total_tax += line_tax;
      total += line_total;
    }
  }
  if (check.Whole(body, "totItemCnt") != lines) check.Problem("totItemCnt is not the number of lines");
  if (std::llabs(check.Cents(body, "totTaxblAmt") - total_taxable) > 1) check.Problem("totTaxblAmt is wrong");
  if (std::llabs(check.Cents(body, "totTaxAmt") - total_tax) > 1) check.Problem("totTaxAmt is wrong");
  if (std::llabs(check.Cents(body, "totAmt") - total) > 1) check.Problem("totAmt is wrong");
  if (!check.Problems().empty()) return Refuse(path, body, "910", check.Problems());
  // A repeated number gets "994" and does not move stock a second time, so a client can resend a
  // movement whose answer it never got.
  if (stock_numbers_.count(number)) return Reply(path, body, "994", "Overlapped data");
  // Movements have their own run of numbers, separate from invoices, with the same rule: any
  // start, then steps of one.
  if (last_sar_ != 0 && number != last_sar_ + 1)
    return Refuse(path, body, "910",
                  "sarNo " + std::to_string(number) + " does not follow " + std::to_string(last_sar_));
  last_sar_ = number;
  stock_numbers_.insert(number);
  for (const auto& [code, qty] : moved) stock_[code] += qty;
  return Reply(path, body, "000", "Successful");
}

// Compares the quantity on hand the client reports with the sum of its movements. Nothing is
// adjusted to the reported figure, so the movements have to be sent and accepted before this call.
TScriptedAnswer TFakeKra::StockMaster(const Json& body) {
  const std::string path = "/saveStockMaster";
  TChecker check("stock master");
  const std::string code = check.Text(body, "itemCd", 20, true);
  const std::int64_t quantity = check.Cents(body, "rsdQty");
  for (const char* who : {"regrId", "modrId"}) check.Text(body, who, 20, true);
  for (const char* who : {"regrNm", "modrNm"}) check.Text(body, who, 60, true);
  // The lookup waits until the fields are sound. An item that is registered but has had no
  // movements counts as 0 in the comparison that follows, so 0 is the one quantity it may report.
  if (check.Problems().empty() && items_.count(code) == 0) check.Problem("item " + code + " is not registered");
  // The quantity on hand must be what the movements received add up to.
  if (check.Problems().empty() && quantity != stock_[code])
    check.Problem("rsdQty of " + code + " is " + std::to_string(quantity / 100) + " but the movements give " +
                  std::to_string(stock_[code] / 100));
  if (!check.Problems().empty()) return Refuse(path, body, "910", check.Problems());
  return Reply(path, body, "000", "Successful");
}

}  // namespace apotrax::testing
