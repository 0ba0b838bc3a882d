#include "suite/updates/updates.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "base/failure.h"
#include "suite/core/endpoints.h"
#include "suite/core/uzarvik.h"
#include "suite/outbound/update.h"
#include "zarvik_settings.h"

namespace apotrax::suite::updates {
namespace {

constexpr const char* kCheckStopped =
    "The last update check stopped before it finished. The check is tried again about once a minute.";

void SetStatus(TZarvikManager& manager, TUpdateStatus status) {
  auto guard = manager.Lock();
  manager.UpdateFields().status = UpdateStatusName(status);
}

// The update part of every background pass.
void UpdateStep(TZarvikManager& manager, const jobs::TCancelToken& stop) {
  {
    auto guard = manager.Lock();
    TUpdateFields& fields = manager.UpdateFields();
    if (fields.status == UpdateStatusName(TUpdateStatus::kReadyToRestart) && !fields.pending_script.empty()) return;
    fields.status = UpdateStatusName(TUpdateStatus::kChecking);
    fields.reason.clear();
  }

  TStagingRequest request;
  request.api_base = ApiBase();
  request.app_slug = manager.AppSlug();
  request.base_folder = manager.BaseFolder();
  try {
    request.running = DescribeThisProcess();
  } catch (const std::exception& e) {
    // Without its own file the program cannot be replaced; the staging
    // answers cannot_apply with the reason once something newer is offered.
    std::fprintf(stderr, "[ZarvikCode] update: this process cannot be described: %s\n", e.what());
  }
  request.port = manager.Port();
  const auto stop_requested = [&stop] { return stop.stop_requested(); };
  request.manifest_limits.stop_requested = stop_requested;
  request.download_limits.stop_requested = stop_requested;

  TStagingHooks hooks;
  hooks.manifest_read = [&manager](const TUpdateManifest& manifest) {
    auto guard = manager.Lock();
    manager.UpdateFields().latest_version = manifest.latest_version;
    manager.UpdateFields().release_notes = manifest.release_notes;
  };
  hooks.download_starting = [&manager] { SetStatus(manager, TUpdateStatus::kDownloading); };

  TStagingOutcome outcome;
  try {
    outcome = StageUpdate(request, hooks);
  } catch (const base::TFailure& failure) {
    // The verified file could not be put in place or the script not written:
    // shown as the reason on the update panel, with the detail in the log.
    std::fprintf(stderr, "[ZarvikCode] update: %s\n", failure.what());
    auto guard = manager.Lock();
    manager.UpdateFields().status = UpdateStatusName(TUpdateStatus::kCannotApply);
    manager.UpdateFields().reason = failure.PublicMessage();
    return;
  } catch (...) {
    // Never left showing "checking" or "downloading" after the step ended,
    // and never "up to date" after a check that did not finish.
    {
      auto guard = manager.Lock();
      manager.UpdateFields().status = UpdateStatusName(TUpdateStatus::kOffline);
      manager.UpdateFields().reason = kCheckStopped;
    }
    throw;
  }

  const bool ready = outcome.status == TUpdateStatus::kReadyToRestart;
  {
    auto guard = manager.Lock();
    TUpdateFields& fields = manager.UpdateFields();
    fields.status = UpdateStatusName(outcome.status);
    fields.reason = outcome.reason;
    // Without a usable answer the latest version is not known: an earlier
    // answer or the built-in default would read as this check's result.
    if (!outcome.manifest) {
      fields.latest_version.clear();
      fields.release_notes.clear();
    }
    fields.pending_script = ready ? outcome.apply_script : std::string();
  }
  if (ready && outcome.manifest) {
    manager.Notify(UpdateReadyTitle(manager.AppName(), outcome.manifest->latest_version), kUpdateReadyText,
                   /*force=*/false, "update");
  }
}

void SendSuiteJson(const Json& value, net::THttpResponse& response) {
  net::SendJSON(value.dump(-1, ' ', false, Json::error_handler_t::replace), 200, response);
}

}  // namespace

Json CheckUpdateAnswer() {
  Json answer = Json::object();
  answer["ok"] = true;
  answer["message"] = std::string("Checking ") + settings::kVendorSiteName + " for latest updates in background...";
  return answer;
}

void RegisterUpdates(net::TRouter& router, TZarvikManager& manager) {
  router.Add({"POST", "/api/zarvik/check-update", net::TStage::kSuite, net::TLockPolicy::kNone,
              [&manager](const net::THttpRequest&, net::THttpResponse& response) {
                // One pass at a time: a check while a pass runs ends at once.
                manager.StartBackgroundPass();
                SendSuiteJson(CheckUpdateAnswer(), response);
              },
              /*max_body_bytes=*/0, net::TPermission::kManage});

  // Set by the restart route only, so the orderly stop that route asks for is
  // the one stop that applies a pending update.
  auto restart_asked = std::make_shared<std::atomic<bool>>(false);
  RegisterRestartUpdateRoute(
      router,
      [&manager] {
        auto guard = manager.Lock();
        const TUpdateFields& fields = manager.UpdateFields();
        return fields.status == UpdateStatusName(TUpdateStatus::kReadyToRestart) && !fields.pending_script.empty();
      },
      [restart_asked] { restart_asked->store(true); });
  manager.SetApplyUpdate([restart_asked](const std::string& script_path) {
    if (!restart_asked->load()) return;
    if (!StartApplyScript(script_path))
      std::fprintf(stderr, "[ZarvikCode] update: the apply script %s could not be started\n", script_path.c_str());
  });

  manager.SetBackgroundStep(TBackgroundStep::kUpdateStep,
                            [&manager](const jobs::TCancelToken& stop) { UpdateStep(manager, stop); });
}

}  // namespace apotrax::suite::updates
