#pragma once
// Products keyed by their normalised SKU, stock kept per manufacturer batch.
// Refusals carry the designed messages; database failures throw TDbError.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace apotrax::store {

class TApotraxDB;

// Ceilings on what the store accepts. Money (selling prices, unit costs,
// return credits) must be a finite number of at most KES 100,000,000; every
// quantity is a whole number of at most 1,000,000,000, and so is what one
// batch can ever receive in all. Sums of quantities are kept in 64 bits, so
// no count the store keeps or adds up can overflow.
inline constexpr double kMaxAmountKES = 100'000'000.0;
inline constexpr std::int64_t kMaxQuantity = 1'000'000'000;

struct TProductInput {
  std::string sku;
  std::string product_name;
  std::string generic_name;
  std::string category_name;
  std::string unit_label;
  double sell_price_kes = 0;
  std::string tax_mode;
  bool is_controlled = false;
  std::int32_t reorder_level = 10;
  std::string default_dosage;
  // Whether the product is dispensed (sold with dosage directions and a bag
  // label). Unset: a new product takes its category's default and a stored
  // one keeps its flag.
  std::optional<bool> is_dispensed;
};

// The default of the dispensed flag for a category: medicines are dispensed;
// cosmetics, toiletries, oral and personal care and household goods are not.
// A category whose name holds one of these words (any case) is not dispensed.
inline constexpr const char* kNotDispensedCategoryWords[] = {
    "cosmetic", "toiletr",   "toothpaste", "oral care", "personal care", "beauty", "skin care",
    "skincare", "hair care", "household",  "fragrance", "perfume",       "soap"};
bool DispensedByDefault(std::string_view category);

struct TBatchReceipt {
  std::int32_t product_id = 0;
  std::string batch_no;
  std::string expiry_date;
  std::string supplier_name;
  double unit_cost_kes = 0;
  std::int32_t qty = 0;
  // The pharmacist confirmed a batch that expires within the warning days;
  // without it such a receipt is refused with kConfirmNearExpiry.
  bool confirm_near_expiry = false;
};

// Refusal code of a receipt that needs the pharmacist's confirmation first.
inline constexpr const char* kConfirmNearExpiry = "confirm_near_expiry";

// Why a batch is taken off sale: kept with the batch and shown in the stock list.
struct TQuarantineReason {
  std::string reason;  // RECALL, DAMAGED, EXPIRED or OTHER
  std::string note;    // required for OTHER
};

// What the caller may do beyond registering new products and new batches.
// Registering is always allowed; the route or import that calls the store
// says what the signed-in user holds.
struct TChangeRights {
  // Change a product already registered (any stored detail differs) or
  // receive more stock into a batch already stored.
  bool edit_existing = true;
  // Weaken a safety rule: turn a product's controlled-drug flag off, lift a
  // quarantine (a receipt puts a quarantined batch back on sale) or move a
  // batch's expiry date.
  bool weaken_safety = true;
};

// The refusal code of a change the caller's rights do not cover.
inline constexpr const char* kNotAllowedCode = "not_allowed";

// Changes to the safety rules that were made, in words a pharmacist reads
// ("Product PCM-500: controlled drug Yes → No"), for the audit log. Turning
// the controlled flag on is listed too: it is a change of the register.
using TSafetyChanges = std::vector<std::string>;

// Registers or updates the product; the product id.
base::TResult<std::int32_t> UpsertProduct(TApotraxDB& db, const TProductInput& input);
// Registers or updates the product and, when `opening` is given, receives
// that batch into it (its product_id is ignored), in one transaction: when
// the batch is refused, nothing of the product is stored either. The product
// id. A change `rights` do not cover is refused (kNotAllowedCode) with nothing
// stored; the safety changes made are added to `changes` when given.
base::TResult<std::int32_t> UpsertProductWithBatch(TApotraxDB& db, const TProductInput& product,
                                                   const std::optional<TBatchReceipt>& opening,
                                                   const TChangeRights& rights = {}, TSafetyChanges* changes = nullptr);
// Receives stock into the batch (repeat receipts of one batch add up and
// re-activate it); the batch id. A receipt that would take the batch past
// kMaxQuantity units received is refused, and so is one `rights` do not
// cover (kNotAllowedCode); the safety changes made are added to `changes`.
base::TResult<std::int32_t> ReceiveBatch(TApotraxDB& db, const TBatchReceipt& input, const TChangeRights& rights = {},
                                         TSafetyChanges* changes = nullptr);
// Takes a batch off the shelf; an id that names no batch is refused
// (not_found) and changes nothing.
base::TResult<> QuarantineBatch(TApotraxDB& db, std::int32_t batch_id, const TQuarantineReason& why);

// The one rule for stock that may be sold: an ACTIVE batch not yet expired on
// `today` ("yyyy-mm-dd"). Anything else with units left is blocked (expired
// or QUARANTINED).
bool IsUsableBatch(std::string_view status, std::string_view expiry_date, std::string_view today);
bool IsBlockedBatch(std::string_view status, std::string_view expiry_date, std::string_view today);

}  // namespace apotrax::store
