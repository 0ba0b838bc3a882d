#pragma once
// The lists the screens, the reports and the exports show, read as rows. Each
// function runs one statement and returns its rows as a cursor read by column
// name; the caller formats them. Database failures throw TDbError.
//
// Functions taking ids read only the rows with those ids. The ids are numbers
// the program read from the store or its change tracking, never input; callers
// keep each call to a few hundred ids.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "store/database.h"

namespace apotrax::store {

using TIds = std::span<const std::int64_t>;

// ---- Shelf -------------------------------------------------------------------

// Every product column plus its stock on `today` ("yyyy-mm-dd"): avail_qty
// (units in usable batches), exp_qty (units left in blocked batches) and
// next_exp (the earliest expiry of a usable batch with units left, "" when
// none); ordered by product name.
std::unique_ptr<TQueryResult> ReadShelfProducts(TApotraxDB& db, const std::string& today);
// The same rows, computed the same way, for the products in `product_ids`.
std::unique_ptr<TQueryResult> ReadShelfProducts(TApotraxDB& db, const std::string& today, TIds product_ids);

// The batches with units left, every batch column plus the product's
// sku_code, product_name and unit_label; earliest expiry first, then by id.
// The state's batch list and the expiry watchlist both show these rows.
std::unique_ptr<TQueryResult> ReadStockedBatches(TApotraxDB& db);
// The same rows for the batches in `batch_ids`.
std::unique_ptr<TQueryResult> ReadStockedBatchesById(TApotraxDB& db, TIds batch_ids);
// The same rows for the batches of the products in `product_ids`.
std::unique_ptr<TQueryResult> ReadStockedBatchesOfProducts(TApotraxDB& db, TIds product_ids);

// id and product_id of every batch, in no particular order.
std::unique_ptr<TQueryResult> ReadBatchOwners(TApotraxDB& db);
// id and product_id of the batches in `batch_ids` that exist.
std::unique_ptr<TQueryResult> ReadBatchOwners(TApotraxDB& db, TIds batch_ids);

// ---- Sales and registers -----------------------------------------------------

// The 50 latest sales, newest first, every column plus item_cnt (its lines).
std::unique_ptr<TQueryResult> ReadRecentSales(TApotraxDB& db);
// Every sale, newest first (the dispensing sales register).
std::unique_ptr<TQueryResult> ReadSalesRegister(TApotraxDB& db);
// Every sale, oldest first (the sales audit CSV).
std::unique_ptr<TQueryResult> ReadSalesAudit(TApotraxDB& db);

// The 60 latest controlled-register entries, newest first.
std::unique_ptr<TQueryResult> ReadRecentControlledEntries(TApotraxDB& db);
// Every controlled-register entry, newest first (the inspection register).
std::unique_ptr<TQueryResult> ReadControlledRegister(TApotraxDB& db);

// The controlled-drugs time line, newest first: each register row of a sale
// (kind "SALE") and each controlled movement outside a sale (adjustment,
// refund, disposal), with kind, at (the time), reference, product_name,
// batch_summary, client_name, client_phone, prescriber_name, qty_change
// (negative for units issued), balance_after, actor and note.
std::unique_ptr<TQueryResult> ReadControlledTimeline(TApotraxDB& db);
// Every customer refund (credit note), newest first.
std::unique_ptr<TQueryResult> ReadRefundsRegister(TApotraxDB& db);
// The cost value of the batches with units left on `today`, by bucket:
// "QUARANTINED", "EXPIRED", "INACTIVE" or the expiry month "yyyy-mm" of a
// usable batch; columns bucket, batches, value_kes.
std::unique_ptr<TQueryResult> ReadStockValueByExpiry(TApotraxDB& db, const std::string& today);

// ---- Records -------------------------------------------------------------------

// Every chronic refill, the next one due first (then the latest entered).
std::unique_ptr<TQueryResult> ReadRefills(TApotraxDB& db);
// The 100 latest supplier returns, newest first.
std::unique_ptr<TQueryResult> ReadRecentSupplierReturns(TApotraxDB& db);

}  // namespace apotrax::store
