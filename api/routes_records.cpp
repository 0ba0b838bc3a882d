// Records, import and report routes: chronic refills, supplier returns, the
// stock CSV upload and template, report preview and report export. Files are
// written only under the base folder's "imports/" and "exports/" folders, at
// names fixed here; nothing from the request takes part in a path.
#include "api/routes.h"
#include "documents/ureport.h"

namespace apotrax::api {
namespace {

std::string IdAnswer(std::int32_t id) { return "{\"ok\":true,\"id\":" + std::to_string(id) + "}"; }

void SendObject(const Json& answer, THttpResponse& response) {
  SendJSON(answer.dump(-1, ' ', false, Json::error_handler_t::replace), 200, response);
}

}  // namespace

void RouteRefill(TRouteContext& context) {
  auto body = ParseBodyObject(context.request.body);
  if (!body) return SendBadBody(context.response);
  const Json& b = *body;
  std::int32_t record_id = 0;
  std::string message;
  if (!context.store.SaveRefill(MemberInt(b, "id", 0), MemberText(b, "patientName", MemberText(b, "patient_name", "")),
                                MemberText(b, "phone", ""),
                                MemberText(b, "conditionName", MemberText(b, "condition_name", "Hypertension")),
                                MemberText(b, "medicineName", MemberText(b, "medicine_name", "")),
                                MemberText(b, "dosageNote", MemberText(b, "dosage_note", "")),
                                MemberText(b, "lastDispensed", MemberText(b, "last_dispensed", "")),
                                MemberText(b, "nextRefillDate", MemberText(b, "next_refill_date", "")),
                                MemberText(b, "status", ""), record_id, message))
    return SendRefusal(message, context.response);
  SendJSON(IdAnswer(record_id), 200, context.response);
}

void RouteSupplierReturn(TRouteContext& context) {
  auto body = ParseBodyObject(context.request.body);
  if (!body) return SendBadBody(context.response);
  const Json& b = *body;
  std::int32_t return_id = 0;
  std::string message;
  if (!context.store.SaveSupplierReturn(MemberText(b, "returnDate", MemberText(b, "return_date", "")),
                                        MemberText(b, "supplierName", MemberText(b, "supplier_name", "")),
                                        MemberText(b, "medicineName", MemberText(b, "medicine_name", "")),
                                        MemberText(b, "batchNo", MemberText(b, "batch_no", "")),
                                        MemberInt(b, "qty", 1),
                                        MemberNumber(b, "creditValueKES", MemberNumber(b, "credit_value_kes", 0)),
                                        MemberText(b, "reason", ""), return_id, message))
    return SendRefusal(message, context.response);
  SendJSON(IdAnswer(return_id), 200, context.response);
}

void RouteImportStock(TRouteContext& context) {
  auto body = ParseBodyObject(context.request.body);
  if (!body) {
    SendJSON("{\"ok\":false,\"error\":\"Invalid stock CSV upload.\"}", 400, context.response);
    return;
  }
  const std::string csv = MemberText(*body, "csvContent", "");
  if (store::Trim(csv).empty()) {
    SendJSON("{\"ok\":false,\"error\":\"Selected CSV file is empty.\"}", 400, context.response);
    return;
  }
  // The upload is kept as a file (with CR LF line ends) so the user can see
  // exactly what was imported; a failed write throws and is answered 500.
  const std::string path = context.base_folder + "imports/stock_upload.csv";
  documents::WriteWholeFile(path, documents::CrLfLines(csv));
  std::int32_t imported = 0;
  std::string message;
  if (!context.store.ImportStockCsv(path, imported, message)) return SendRefusal(message, context.response);
  SendJSON("{\"ok\":true,\"importedCount\":" + std::to_string(imported) + "}", 200, context.response);
}

void RouteTemplate(TRouteContext& context) {
  const std::string path = context.base_folder + "exports/apotrax_stock_template.csv";
  if (!context.store.WriteStockTemplate(path)) {
    SendJSON("{\"ok\":false,\"error\":\"Could not save CSV template.\"}", 500, context.response);
    return;
  }
  Json answer = Json::object();
  answer["ok"] = true;
  answer["filePath"] = path;
  SendObject(answer, context.response);
}

void RouteReportPreview(TRouteContext& context) {
  std::string kind = context.request.QueryParam("kind");
  if (kind.empty()) kind = "summary";
  Json answer = Json::object();
  answer["ok"] = true;
  answer["html"] = documents::RenderReport(context.store, kind);
  SendObject(answer, context.response);
}

void RouteExportReports(TRouteContext& context) {
  const documents::TExportResult result = documents::ExportReports(context.store, context.base_folder);
  Json answer = Json::object();
  answer["ok"] = true;
  answer["exportDir"] = result.folder;
  answer["files"] = result.files;
  SendObject(answer, context.response);
}

}  // namespace apotrax::api
