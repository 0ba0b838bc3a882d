#pragma once
// Each product's data as a registered item at the tax authority (item class,
// packaging and quantity unit, tax type, the item code), read and changed from
// the product screen. The sender registers a product again (saveItem) before
// its next invoice whenever what it would register differs from what was last
// accepted, so a changed mapping needs nothing more than being saved.
#include <cstdint>
#include <string>

#include "net/router.h"
#include "store/database.h"
#include "store/etims.h"

namespace apotrax::suite::etims {

// The mapping the sender gives a product it meets unmapped: units from the
// unit label, the medicines item class of the authority's list, the tax type
// of the tax mode, and the item code built from them and the product id.
store::TEtimsProduct DefaultEtimsProduct(store::TApotraxDB& db, std::int32_t product_id, const std::string& unit_label,
                                         const std::string& tax_mode);

// GET /api/zarvik/etims/product?id= (the mapping and the choices),
// POST /api/zarvik/etims/product (save it; the right products are edited
// with) and GET /api/zarvik/etims/waiting (the first 50 invoices still
// waiting, with what their last attempt met), under the pharmacy lock.
void RegisterEtimsProductRoutes(net::TRouter& router, store::TApotraxDB& db);

}  // namespace apotrax::suite::etims
