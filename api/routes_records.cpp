// Records, import and report routes: chronic refills, supplier returns, the
// stock CSV upload and template, report preview and report export. Files are
// written only under the base folder's "imports/" and "exports/" folders, at
// names fixed here; nothing from the request takes part in a path.
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "api/routes.h"
#include "api/state.h"
#include "base/text.h"
#include "documents/ureport.h"
#include "platform/clock.h"
#include "store/lists.h"
#include "store/records.h"

namespace apotrax::api {
namespace {

std::string IdAnswer(std::int32_t id) {
  return "{\"ok\":true,\"id\":" + std::to_string(id) + "}";
}

void SendObject(const Json& answer, THttpResponse& response) {
  SendJSON(answer.dump(-1, ' ', false, Json::error_handler_t::replace), 200, response);
}

// A manager's import may change the safety rules of many products at once:
// the first few changes are written to the audit log one by one, the rest
// as a count, so one import cannot push every other entry out of the log.
void AuditImportChanges(TRouteContext& context, const store::TSafetyChanges& changes) {
  constexpr std::size_t kMaxAuditedOneByOne = 20;
  if (changes.size() <= kMaxAuditedOneByOne) return AuditSafetyChanges(context, changes);
  AuditSafetyChanges(context, store::TSafetyChanges(changes.begin(), changes.begin() + kMaxAuditedOneByOne));
  context.router.Audit(context.request, "Stock import: " + std::to_string(changes.size() - kMaxAuditedOneByOne) +
                                            " more controlled-drug, quarantine or expiry changes");
}

}  // namespace

void RouteRefill(TRouteContext& context) {
  auto body = ParseBodyObject(context.request.body);
  if (!body) return SendBadBody(context.response);
  const Json& b = *body;
  TNumberReader numbers;
  store::TRefillInput refill;
  refill.refill_id = numbers.Whole(b, "id", 0);
  if (numbers.Problem()) return SendRefusal(*numbers.Problem(), context.response);
  refill.patient_name = MemberText(b, "patientName", MemberText(b, "patient_name", ""));
  refill.phone = MemberText(b, "phone", "");
  refill.condition_name = MemberText(b, "conditionName", MemberText(b, "condition_name", "Hypertension"));
  refill.medicine_name = MemberText(b, "medicineName", MemberText(b, "medicine_name", ""));
  refill.dosage_note = MemberText(b, "dosageNote", MemberText(b, "dosage_note", ""));
  refill.last_dispensed = MemberText(b, "lastDispensed", MemberText(b, "last_dispensed", ""));
  refill.next_refill_date = MemberText(b, "nextRefillDate", MemberText(b, "next_refill_date", ""));
  refill.status = MemberText(b, "status", "");
  const base::TResult<std::int32_t> record_id = store::SaveRefill(context.store, refill);
  if (!record_id) return SendRefusal(record_id.Refusal(), context.response);
  SendJSON(IdAnswer(record_id.Value()), 200, context.response);
}

void RouteSupplierReturn(TRouteContext& context) {
  auto body = ParseBodyObject(context.request.body);
  if (!body) return SendBadBody(context.response);
  const Json& b = *body;
  store::TSupplierReturnInput returned;
  returned.return_date = MemberText(b, "returnDate", MemberText(b, "return_date", ""));
  returned.supplier_name = MemberText(b, "supplierName", MemberText(b, "supplier_name", ""));
  returned.medicine_name = MemberText(b, "medicineName", MemberText(b, "medicine_name", ""));
  returned.batch_no = MemberText(b, "batchNo", MemberText(b, "batch_no", ""));
  TNumberReader numbers;
  returned.qty = numbers.Whole(b, "qty", 1, "Return quantity must be a whole number.");
  returned.credit_value_kes = numbers.Amount(b, "creditValueKES", numbers.Amount(b, "credit_value_kes", 0));
  returned.reason = MemberText(b, "reason", "");
  returned.not_from_stock = MemberFlag(b, "notFromStock", false);
  if (numbers.Problem()) return SendRefusal(*numbers.Problem(), context.response);
  const base::TResult<std::int32_t> return_id = store::SaveSupplierReturn(context.store, returned);
  if (!return_id) return SendRefusal(return_id.Refusal(), context.response);
  SendJSON(IdAnswer(return_id.Value()), 200, context.response);
}

namespace {

// Lower-case hex SHA-256 of an uploaded file: the same file imported again
// has the same digest.
std::string FileDigest(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("The file digest could not be computed.");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

}  // namespace

void RouteImportStock(TRouteContext& context) {
  auto body = ParseBodyObject(context.request.body);
  if (!body) {
    return SendRefusal(base::Refuse(base::refusal::kInvalidInput, "Invalid stock CSV upload."), context.response);
  }
  // The upload is the largest body the engine takes: the text is moved out of
  // the parsed body, and every copy is released before the next is made, so
  // no more than two copies of it (with the request's own) live at once.
  std::string csv;
  if (auto member = body->find("csvContent"); member != body->end() && member->is_string())
    csv = std::move(member->get_ref<std::string&>());
  const bool confirm_repeat = MemberFlag(*body, "confirmRepeat", false);
  body.reset();
  if (base::Trim(csv).empty())
    return SendRefusal(base::Refuse(base::refusal::kInvalidInput, "Selected CSV file is empty."), context.response);
  // The same file imported again would add its stock a second time: that
  // happens only when the pharmacist confirms it.
  const std::string digest = FileDigest(csv);
  if (!confirm_repeat) {
    std::optional<std::string> imported_at;
    {
      std::lock_guard<std::mutex> held(context.pharmacy_lock);
      imported_at = store::FindStockImport(context.store, digest);
    }
    if (imported_at) {
      const std::string day = imported_at->substr(0, 10);
      Json answer = Json::object();
      answer["ok"] = false;
      answer["alreadyImported"] = true;
      answer["importedAt"] = *imported_at;
      answer["error"] = "This file was already imported on " + day +
                        ". Importing it again adds its stock a second time; confirm only if that is what you want.";
      SendJSON(answer.dump(), 409, context.response);
      context.response.AddHeader("X-Refusal-Code", "already_imported");
      return;
    }
  }
  store::TImportOptions options;
  options.rights = CallerChangeRights(context);
  // The import takes the pharmacy lock for each chunk of rows only, so tills
  // sell while a large file goes in. Imports run one at a time: they share
  // the upload file.
  static std::mutex one_import_at_a_time;
  std::lock_guard<std::mutex> importing(one_import_at_a_time);
  options.store_lock = &context.pharmacy_lock;
  // The upload is kept as a file (with CR LF line ends) so the user can see
  // exactly what was imported; a failed write throws and is answered 500.
  const std::string path = context.base_folder + "imports/stock_upload.csv";
  {
    std::string lines = documents::CrLfLines(csv);
    std::string().swap(csv);
    documents::WriteWholeFile(path, lines);
  }
  const base::TResult<store::TImportSummary> imported = store::ImportStockCsv(context.store, path, options);
  if (!imported) return SendRefusal(imported.Refusal(), context.response);
  if (imported.Value().imported > 0) {
    std::lock_guard<std::mutex> held(context.pharmacy_lock);
    store::RecordStockImport(context.store, digest, imported.Value().imported);
  }
  AuditImportChanges(context, imported.Value().safety_changes);
  // Besides the count imported: how many data rows were skipped, and the
  // first few of them with their line in the file and the reason.
  const store::TImportSummary& summary = imported.Value();
  Json answer = Json::object();
  answer["ok"] = true;
  answer["importedCount"] = summary.imported;
  answer["skippedCount"] = summary.skipped;
  Json skipped = Json::array();
  for (const store::TSkippedRow& row : summary.first_skipped)
    skipped.push_back(Json{{"line", row.line}, {"reason", row.reason}});
  answer["skippedRows"] = std::move(skipped);
  SendObject(answer, context.response);
}

void RouteTemplate(TRouteContext& context) {
  const std::string path = context.base_folder + "exports/apotrax_stock_template.csv";
  if (!store::WriteStockTemplate(path)) {
    SendJSON("{\"ok\":false,\"error\":\"Could not save CSV template.\"}", 500, context.response);
    return;
  }
  Json answer = Json::object();
  answer["ok"] = true;
  answer["filePath"] = path;
  SendObject(answer, context.response);
}

namespace {

void SendBadRequest(const std::string& message, THttpResponse& response) {
  SendRefusal(base::Refuse(base::refusal::kInvalidInput, message), response);
}

// The period of the closing report from "date", or "from" and "to" (either
// alone stands for that one day); none: today. Empty with a message for the
// user when a value is not a date or the range runs backwards.
std::optional<documents::TReportPeriod> PeriodFrom(const THttpRequest& request, std::string& problem) {
  const std::string date = base::Trim(request.QueryParam("date"));
  std::string from = base::Trim(request.QueryParam("from"));
  std::string to = base::Trim(request.QueryParam("to"));
  auto check = [&](const std::string& text, const char* what) {
    if (text.empty() || base::TryParseIsoDate(text)) return true;
    problem = std::string("The ") + what + " \"" + text.substr(0, 40) +
              "\" is not a date. Write it as YYYY-MM-DD, for example 2026-06-15.";
    return false;
  };
  if (!check(date, "date") || !check(from, "start date") || !check(to, "end date")) return std::nullopt;
  if (!date.empty() && (!from.empty() || !to.empty())) {
    problem = "Give either one date or a range from one date to another, not both.";
    return std::nullopt;
  }
  if (!date.empty()) return documents::TReportPeriod{date, date};
  if (from.empty()) from = to;
  if (to.empty()) to = from;
  if (from > to) {
    problem = "The start date " + from + " is after the end date " + to + ".";
    return std::nullopt;
  }
  return documents::TReportPeriod{from, to};
}

// Bytes as Base64 text (standard alphabet, padded).
std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
  }
  if (i < bytes.size()) {
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// A file to save in the browser: its name (never a path), type and bytes.
void SendDownload(const documents::TExportFile& file, THttpResponse& response) {
  Json answer = Json::object();
  answer["ok"] = true;
  answer["fileName"] = file.name;
  answer["contentType"] = file.content_type;
  answer["size"] = file.content.size();
  answer["dataBase64"] = Base64(file.content);
  SendObject(answer, response);
}

}  // namespace

namespace {

// Rows of a register preview page: a day of a busy outlet fits on one, and no
// answer grows past a few megabytes whatever the range.
constexpr std::int64_t kPreviewPageRows = 2000;

// The period asked for, or `fallback` when none; a refusal has been sent when empty.
std::optional<documents::TReportPeriod> AskedPeriod(TRouteContext& context, const documents::TReportPeriod& fallback) {
  std::string problem;
  std::optional<documents::TReportPeriod> period = PeriodFrom(context.request, problem);
  if (!period) {
    SendBadRequest(problem, context.response);
    return std::nullopt;
  }
  if (period->from.empty() && period->to.empty()) return fallback;
  return period;
}

// Exports that a page follows: the latest few, by the id the page chose.
struct TExportJobs {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::shared_ptr<documents::TExportProgress>>> jobs;  // oldest first
};
TExportJobs& ExportJobs() {
  static TExportJobs jobs;
  return jobs;
}
constexpr std::size_t kKeptExportJobs = 32;

bool IsProgressId(const std::string& id) {
  if (id.size() < 8 || id.size() > 64) return false;
  for (char c : id)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  return true;
}

std::shared_ptr<documents::TExportProgress> FindExportJob(const std::string& id) {
  TExportJobs& all = ExportJobs();
  std::lock_guard<std::mutex> held(all.mutex);
  for (const auto& [job_id, progress] : all.jobs)
    if (job_id == id) return progress;
  return nullptr;
}

std::shared_ptr<documents::TExportProgress> NewExportJob(const std::string& id) {
  auto progress = std::make_shared<documents::TExportProgress>();
  TExportJobs& all = ExportJobs();
  std::lock_guard<std::mutex> held(all.mutex);
  std::erase_if(all.jobs, [&](const auto& job) { return job.first == id; });
  if (all.jobs.size() >= kKeptExportJobs) all.jobs.erase(all.jobs.begin());
  all.jobs.emplace_back(id, progress);
  return progress;
}

}  // namespace

void RouteReportPreview(TRouteContext& context) {
  std::string kind = context.request.QueryParam("kind");
  if (kind.empty()) kind = "summary";
  const std::string today = platform::TodayIso();
  const std::optional<documents::TReportPeriod> period = AskedPeriod(context, {today, today});
  if (!period) return;
  documents::TReportPaging paging{base::Trim(context.request.QueryParam("after")), kPreviewPageRows};
  if (!documents::IsReportMarker(kind, paging.after))
    return SendBadRequest("This page link is not one the report gave. Open the report again from its first page.",
                          context.response);
  if (const std::string limit = base::Trim(context.request.QueryParam("limit")); !limit.empty()) {
    std::int64_t rows = 0;
    const auto [end, error] = std::from_chars(limit.data(), limit.data() + limit.size(), rows);
    if (error != std::errc() || end != limit.data() + limit.size() || rows < 1 || rows > kPreviewPageRows)
      return SendBadRequest("The page size must be a whole number from 1 to " + std::to_string(kPreviewPageRows) + ".",
                            context.response);
    paging.limit = rows;
  }
  store::TReportSnapshot snapshot(context.store, context.pharmacy_lock);
  // The markup is escaped straight into the answer: no second copy of it.
  std::string body = "{\"ok\":true,\"html\":\"";
  documents::TJsonTextSink sink(body);
  const documents::TReportPageInfo page = documents::RenderReport(snapshot, kind, *period, paging, sink);
  body += "\",\"from\":\"" + period->from + "\",\"to\":\"" + period->to + "\",\"rows\":" + std::to_string(page.rows) +
          ",\"next\":" + (page.next.empty() ? std::string("null") : "\"" + page.next + "\"") + "}";
  SendJSON(std::string(), 200, context.response);
  context.response.body = std::move(body);
}

void RouteExportFile(TRouteContext& context) {
  const std::string name = context.request.QueryParam("name");
  const std::optional<documents::TReportPeriod> period = AskedPeriod(context, documents::CurrentMonth());
  if (!period) return;
  std::optional<documents::TExportFile> file;
  if (std::find(documents::ExportFileNames().begin(), documents::ExportFileNames().end(), name) !=
      documents::ExportFileNames().end()) {
    store::TReportSnapshot snapshot(context.store, context.pharmacy_lock);
    file = documents::RenderExportFile(snapshot, name, *period);
  }
  if (!file) {
    Json answer = Json::object();
    answer["ok"] = false;
    answer["error"] = "There is no export file of that name.";
    answer["files"] = documents::ExportFileNames();
    SendJSON(answer.dump(-1, ' ', false, Json::error_handler_t::replace), 404, context.response);
    return;
  }
  SendDownload(*file, context.response);
}

void RouteExportArchive(TRouteContext& context) {
  const std::optional<documents::TReportPeriod> period = AskedPeriod(context, documents::CurrentMonth());
  if (!period) return;
  store::TReportSnapshot snapshot(context.store, context.pharmacy_lock);
  SendDownload(documents::RenderExportArchive(snapshot, *period), context.response);
}

void RouteDashboardCharts(TRouteContext& context) {
  SendObject(DashboardChartsJSON(context.store), context.response);
}

void RouteExportReports(TRouteContext& context) {
  // The range and the progress id come in the body ({"from", "to",
  // "progressId"}); an empty body exports the current month.
  documents::TReportPeriod period = documents::CurrentMonth();
  std::string progress_id;
  if (!base::Trim(context.request.body).empty()) {
    auto body = ParseBodyObject(context.request.body);
    if (!body) return SendBadBody(context.response);
    const std::string from = base::Trim(MemberText(*body, "from", ""));
    const std::string to = base::Trim(MemberText(*body, "to", ""));
    for (const std::string* day : {&from, &to})
      if (!day->empty() && !base::TryParseIsoDate(*day))
        return SendBadRequest(
            "The date \"" + day->substr(0, 40) + "\" is not a date. Write it as YYYY-MM-DD, for example 2026-06-15.",
            context.response);
    if (!from.empty() || !to.empty()) period = {from.empty() ? to : from, to.empty() ? from : to};
    if (period.from > period.to)
      return SendBadRequest("The start date " + period.from + " is after the end date " + period.to + ".",
                            context.response);
    progress_id = MemberText(*body, "progressId", "");
    if (!progress_id.empty() && !IsProgressId(progress_id))
      return SendBadRequest("The progress id must be 8 to 64 letters, digits, '-' or '_'.", context.response);
  }
  std::shared_ptr<documents::TExportProgress> progress =
      progress_id.empty() ? std::make_shared<documents::TExportProgress>() : NewExportJob(progress_id);
  documents::TExportResult result;
  try {
    store::TReportSnapshot snapshot(context.store, context.pharmacy_lock);
    result = documents::ExportReports(snapshot, context.base_folder, period, progress.get());
  } catch (...) {
    progress->failed = true;
    progress->finished = true;
    throw;
  }
  progress->finished = true;
  Json answer = Json::object();
  answer["ok"] = true;
  answer["exportDir"] = result.folder;
  answer["files"] = result.files;
  answer["from"] = period.from;
  answer["to"] = period.to;
  answer["rows"] = progress->rows_done.load();
  SendObject(answer, context.response);
}

void RouteExportProgress(TRouteContext& context) {
  const std::shared_ptr<documents::TExportProgress> progress = FindExportJob(context.request.QueryParam("id"));
  if (!progress) {
    SendJSON(ErrorEnvelope("There is no export with that progress id."), 404, context.response);
    return;
  }
  Json answer = Json::object();
  answer["ok"] = true;
  answer["rowsDone"] = progress->rows_done.load();
  answer["rowsTotal"] = progress->rows_total.load();
  answer["finished"] = progress->finished.load();
  answer["failed"] = progress->failed.load();
  SendObject(answer, context.response);
}

}  // namespace apotrax::api
