/*
 * Maps the backup endpoints to calls on one TBackupService and gives the manager the tick for
 * scheduled backups. A request goes from the router into a small lambda that takes its arguments
 * from the query or the parsed body, then to the service, and the TAnswer that comes back is
 * written out by Send. The lambdas hold a bare pointer, so the service must outlive both the
 * router and the manager. No route asks the router for a lock.
 */
#include "suite/core/routes.h"
#include "apotrax_config.h"
#include "base/text.h"
#include "suite/backup/backup.h"
#include "suite/core/identity.h"
#include "suite/core/uzarvik.h"

namespace apotrax::suite::backup {
namespace {

// A non-empty raw_body wins and goes out unchanged; body is then ignored. Otherwise body is dumped
// on one line, and bytes that are not valid UTF-8 are replaced instead of making dump throw, so a
// folder name with a stray byte still gets an answer.
void Send(const TAnswer& answer, net::THttpResponse& response) {
  net::SendJSON(
      answer.raw_body.empty() ? answer.body.dump(-1, ' ', false, Json::error_handler_t::replace) : answer.raw_body,
      answer.status, response);
}

// A missing member and one of another type both read as "": {} and {"passphrase":5} give the same
// result. A body that is not an object also ends here, since find then returns end().
std::string Text(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Only a JSON true counts; 1 and "true" read as false, so a loosely typed request never switches
// an option on.
bool Flag(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

void Add(net::TRouter& router, const char* method, const char* path, net::TPermission permission,
         std::function<TAnswer(const net::THttpRequest&)> handle, std::size_t max_body_bytes = 0) {
  // Designated initializers must keep the order in which the route type declares its fields, or
  // this does not compile.
  router.Add(
      {.method = method,
       .path = path,
       .stage = net::TStage::kSuite,
       .lock = net::TLockPolicy::kNone,
       .handler = [handle = std::move(handle)](const net::THttpRequest& request,
                                               net::THttpResponse& response) { Send(handle(request), response); },
       .max_body_bytes = max_body_bytes,
       .permission = permission});
}

}  // namespace

void RegisterBackup(net::TRouter& router, TZarvikManager& manager, TBackupService& service) {
  TBackupService* s = &service;
  // Routes that only report or hand out data ask for kExport, those that configure, run or restore
  // ask for kSettings, and deletion asks for kDelete.
  Add(router, "GET", "/api/zarvik/backup/status", net::TPermission::kExport,
      [s](const net::THttpRequest&) { return s->Status(); });
  Add(router, "GET", "/api/zarvik/backup/download", net::TPermission::kExport, [s](const net::THttpRequest& request) {
    return s->Download(QueryParam(request.query, "source"), QueryParam(request.query, "file"));
  });
  Add(router, "POST", "/api/zarvik/backup/config", net::TPermission::kSettings,
      [s](const net::THttpRequest& request) { return s->SaveSettings(ParseSuiteBody(request.body)); });
  Add(router, "POST", "/api/zarvik/backup/pick-folder", net::TPermission::kSettings,
      [s](const net::THttpRequest& request) { return s->PickFolder(ParseSuiteBody(request.body)); });
  // Carries a whole backup file in its answer when asked to.
  Add(router, "POST", "/api/zarvik/backup/run-now", net::TPermission::kSettings, [s](const net::THttpRequest& request) {
    // Parsed once and read member by member, so a wrong type in one member falls back to "" or
    // false without refusing the others.
    const Json body = ParseSuiteBody(request.body);
    TRunRequest run;
    run.passphrase = Text(body, "passphrase");
    run.local_folder = Text(body, "localFolder");
    run.network_folder = Text(body, "networkFolder");
    run.cloud_email = Text(body, "cloudEmail");
    run.upload_to_cloud = Flag(body, "uploadToCloud");
    run.include_data = Flag(body, "downloadBase64");
    return s->Run(run, TRunKind::kManual);
  });
  // Uploads a whole backup file, so it takes bodies far larger than the JSON
  // routes (a store of about 150 MB seals to the limit).
  Add(
      router, "POST", "/api/zarvik/backup/restore", net::TPermission::kSettings,
      [s](const net::THttpRequest& request) { return s->Restore(ParseSuiteBody(request.body)); },
      config::kMaxBackupBodyBytes);
  // A POST because its arguments come in the body, yet it asks for the same right as the other
  // status route.
  Add(router, "POST", "/api/zarvik/backup/cloud/status", net::TPermission::kExport,
      [s](const net::THttpRequest& request) { return s->CloudStatus(ParseSuiteBody(request.body)); });
  Add(router, "POST", "/api/zarvik/backup/cloud/restore", net::TPermission::kSettings,
      [s](const net::THttpRequest& request) { return s->CloudRestore(ParseSuiteBody(request.body)); });
  Add(router, "POST", "/api/zarvik/backup/cloud/delete", net::TPermission::kDelete,
      [s](const net::THttpRequest& request) { return s->CloudDelete(ParseSuiteBody(request.body)); });
  // The manager keeps this callback after the function returns. The stop token is handed on so
  // that ScheduledTick can see a cancellation.
  manager.SetBackupTick([s](jobs::TCancelToken stop) { s->ScheduledTick(stop); });
}

}  // namespace apotrax::suite::backup
