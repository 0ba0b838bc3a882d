#pragma once
// Tax invoices through the tax authority's online control unit (eTIMS OSCU).
//
// Connect: the token call and device initialisation; the communication key
// and the device data come back once and are kept sealed in the integration
// settings file ("etimsDevice"), like the backup password.
//
// Sending: every sale is already in the tax outbox, written in the sale's own
// transaction. A pass (the scheduler's "etims sender" tick, a resend, a
// connect) takes the oldest sale not yet accepted, waits until that sale is
// on disk, then sends it off the pharmacy lock: item registrations first
// (saveItem for each product never registered or changed since), then the
// invoice. The request body is stored before it leaves and sent again byte
// for byte after a lost answer; a "duplicate" answer means the authority
// already filed it, and its receipt data are fetched back. Sales go strictly
// one at a time in outbox order: a refused invoice holds the ones behind it
// until it is fixed and resent, since invoice numbers must follow each other.
// Network failures, 5xx answers and "try again" codes wait with a doubling
// back-off; nothing in memory is needed to resume after a restart.
//
// Locks: settings under the manager lock, the store under the pharmacy lock,
// never both, neither held during a call out.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <functional>

#include "jobs/worker_pool.h"
#include "net/router.h"
#include "store/etims.h"
#include "suite/core/data_files.h"

namespace apotrax::store {
struct TSaleReceiptRecord;
}  // namespace apotrax::store

namespace apotrax::suite {
class TZarvikManager;
}

namespace apotrax::suite::etims {

// ---- Pure rules (tested directly) ----

// Tax contained in a VAT-inclusive amount of `amount_cents` at `rate_percent`,
// rounded half up to the cent: amount x rate / (100 + rate).
std::int64_t InclusiveTaxCents(std::int64_t amount_cents, std::int64_t rate_percent);
// Kenyan shillings as stored (a double) to whole cents, half away from zero.
std::int64_t ToCents(double kes);
// The tax letter of a product's tax mode: "VAT16" -> "B", anything else -> "A".
std::string TaxTypeOfMode(const std::string& tax_mode);
// The payment code of a sale's payment mode (cash 01, credit/insurance 02,
// card 05, M-Pesa and other mobile money 06, anything else 07).
std::string PaymentTypeOf(const std::string& payment_mode);
// "yyyymmddhhmmss" from a stored time such as "2026-06-15T10:30:05".
std::string CompactTime(const std::string& iso_time);
// The verification address printed as the QR code of an invoice.
std::string VerificationUrl(const std::string& environment, const std::string& tin, const std::string& branch,
                            const std::string& receipt_signature);

// One sale line as it is sent.
struct TInvoiceItem {
  std::string item_code;
  std::string item_class;
  std::string name;
  std::string packaging_unit;
  std::string quantity_unit;
  std::string tax_type;
  std::int64_t qty = 0;
  std::int64_t price_cents = 0;
};
struct TInvoiceSeller {
  std::string trade_name;
  std::string address;
  std::string footer;
};
// The saveTrnsSalesOsdc body of a sale; `rates` maps tax letters to percent.
Json BuildSaleRequest(const store::TSaleReceiptRecord& sale, const std::vector<TInvoiceItem>& items,
                      const std::map<std::string, std::int64_t>& rates, const TInvoiceSeller& seller);

// The credit note of a refund: the sale body of the refunded lines with its
// own invoice number, the refunded invoice's number and the reason code.
Json BuildCreditNoteRequest(const store::TSaleReceiptRecord& credit_note, const std::vector<TInvoiceItem>& items,
                            const std::map<std::string, std::int64_t>& rates, const TInvoiceSeller& seller,
                            std::int64_t invoice_no, std::int64_t original_invoice_no, const std::string& reason_code);
// The credit-note reason code of a refund's reason as the pharmacist wrote
// it: damaged 03, expired or wasted 04, missing 01, wrong price 09, wrong
// quantity 10, wrong item 11, wrong tax 12, anything else 06 (refund).
std::string RefundReasonCode(const std::string& reason);
// The stock in/out code of an outbox row: sale 11, customer return 03,
// batch received 02, supplier return 12, disposal 15, other adjustments and
// count corrections 06 up / 16 down.
std::string StockTypeOf(const std::string& kind, const std::string& adjustment_source, std::int64_t qty_change);
// One line of a stock movement: the item (qty always positive) and the
// batch's expiry (yyyy-mm-dd, or "" when unknown).
struct TStockLine {
  TInvoiceItem item;
  std::string expiry_date;
};
// The insertStockIO body of one movement; values as on an invoice.
Json BuildStockRequest(std::int64_t sar_no, const std::string& type, const std::string& occurred_on,
                       const std::vector<TStockLine>& lines, const std::map<std::string, std::int64_t>& rates,
                       const std::string& remark);

// Item registrations still to send before a document: product and body.
using TItemRegistrations = std::vector<std::pair<store::TEtimsProduct, Json>>;

// ---- The service ----

struct TEtimsOptions {
  std::chrono::milliseconds call_limit{60000};  // one call to the authority
  std::chrono::milliseconds first_backoff{5000};
  std::chrono::milliseconds max_backoff{300000};
  std::chrono::hours code_refresh{24};
};

class TEtimsService {
 public:
  TEtimsService(TZarvikManager& manager, store::TApotraxDB& store, std::mutex& pharmacy_lock,
                TEtimsOptions options = {});

  // Token, initialisation, then the code lists. {ok, taxpayerName, branchName,
  // deviceId, controlUnitId} or {ok:false, error} in plain words.
  Json Connect();
  // Codes when due, then every sale that can go now. Ends between sales when
  // `stop` is requested. One pass at a time; a second one returns at once.
  void RunPass(const jobs::TCancelToken& stop);
  Json Status();
  // Puts refused invoices (all, or the one of {"receiptNo"}) back in the
  // queue: their items are registered again and their body rebuilt from
  // the products as they are now. Then runs a pass.
  Json Resend(const Json& request);

 private:
  struct TSettings;
  struct TCallResult;
  TSettings ReadSettings();
  TCallResult Call(const TSettings& settings, const std::string& path, const Json& body, bool device_headers);
  std::string Token(const TSettings& settings, bool renew);
  bool RefreshCodes(const TSettings& settings, bool force);
  // Sends the next document or stock movement; false when the pass should end.
  bool SendNext(const TSettings& settings);
  bool SendSale(const TSettings& settings, const store::TEtimsOutboxItem& row);
  bool SendCreditNote(const TSettings& settings, const store::TEtimsOutboxItem& row);
  bool SendStock(const TSettings& settings, const store::TEtimsOutboxItem& row);
  // Registrations, then the invoice or credit note; `save` stores `document`
  // (called under the pharmacy lock).
  bool SendDocument(const TSettings& settings, store::TEtimsInvoice& document, TItemRegistrations& registrations,
                    const std::function<void()>& save);
  // Sends each registration; on a failure records it (status, code, message)
  // and returns false.
  bool RegisterItems(const TSettings& settings, TItemRegistrations& registrations,
                     const std::function<void(const std::string&, const std::string&, const std::string&)>& record);
  static bool Retryable(const TCallResult& result);
  // Waits before the next pass (doubling); returns false.
  bool Backoff(const std::string& message);
  void Succeeded();

  TZarvikManager& manager_;
  store::TApotraxDB& store_;
  std::mutex& pharmacy_lock_;
  TEtimsOptions options_;
  std::mutex pass_mutex_;
  std::mutex state_mutex_;  // guards the fields below
  std::string token_;
  std::chrono::steady_clock::time_point token_expires_{};
  std::chrono::milliseconds backoff_{0};
  std::chrono::steady_clock::time_point next_try_{};
  std::string last_error_;
};

// POST /api/zarvik/etims/connect, GET /api/zarvik/etims/status,
// POST /api/zarvik/etims/resend. `service` must outlive the server.
void RegisterEtims(net::TRouter& router, TEtimsService& service);

}  // namespace apotrax::suite::etims
