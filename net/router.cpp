/*
 * Keeps the route table and takes each request through it. Admit works on the head alone, applying
 * the access check and choosing the body limit; Dispatch applies the check again, looks for a
 * route stage by stage, consults the gate and runs the handler, turning exceptions into an error
 * answer. The table and the hooks are read without a lock, so both must be complete before
 * requests arrive; the pharmacy mutex covers handlers, not the table.
 */
#include "net/router.h"

#include <cstdio>
#include <stdexcept>
#include <string_view>

#include "base/failure.h"
#include "base/json_depth.h"
#include "net/request_guard.h"

namespace apotrax::net {

// The answers and the access check start out callable. The gate, rights check, audit sink and
// caller name start empty, and their users test for that before calling.
TRouter::TRouter()
    : not_found_([](THttpResponse& response) {
        response = THttpResponse{};
        response.status = 404;
        response.body = "Not found";
      }),
      error_([](const std::string& message, THttpResponse& response) {
        // Starting from a fresh response drops whatever a handler had filled in before it threw.
        response = THttpResponse{};
        response.status = 500;
        response.body = message;
      }),
      access_check_(&RefuseOtherDevices),
      rejection_([](const TRejection& rejection, const THttpRequest&, THttpResponse& response) {
        response = THttpResponse{};
        response.status = rejection.status;
        response.body = rejection.message;
      }) {}

void TRouter::Add(TRoute route) {
  // The stage is left out of the comparison, so one method and path cannot exist in two stages;
  // Admit relies on this when it stops at the first match.
  for (const TRoute& existing : routes_)
    if (existing.method == route.method && existing.path == route.path)
      throw std::logic_error("route registered twice: " + route.method + " " + route.path);
  // Growth may move the routes and leave pointers returned by Find dangling, another reason to add
  // none while requests run.
  routes_.push_back(std::move(route));
}

void TRouter::SetGate(TGate gate) {
  gate_ = std::move(gate);
}

void TRouter::SetRightsCheck(TRightsCheck check) {
  rights_check_ = std::move(check);
}

void TRouter::SetAuditSink(TAuditSink sink) {
  audit_sink_ = std::move(sink);
}

void TRouter::SetCallerName(TCallerName name) {
  caller_name_ = std::move(name);
}

std::string TRouter::CallerName(const THttpRequest& request) const {
  return caller_name_ ? caller_name_(request) : std::string();
}

bool TRouter::Allows(const THttpRequest& request, TPermission permission) const {
  return !rights_check_ || rights_check_(request, permission);
}

void TRouter::Audit(const THttpRequest& request, const std::string& event) const {
  if (audit_sink_) audit_sink_(request, event);
}

std::optional<TPermission> TRouter::PermissionOf(const std::string& method, const std::string& path) const {
  for (TStage stage : {TStage::kSuite, TStage::kPharmacy})
    if (const TRoute* route = Find(stage, method, path)) return route->permission;
  return std::nullopt;
}

void TRouter::SetAnswers(TNotFoundAnswer not_found, TErrorAnswer error) {
  not_found_ = std::move(not_found);
  error_ = std::move(error);
}

void TRouter::SetAccessCheck(TAccessCheck check) {
  access_check_ = std::move(check);
}

void TRouter::SetRejectionAnswer(TRejectionAnswer answer) {
  rejection_ = std::move(answer);
}

bool TRouter::Admit(const THttpRequest& head, std::size_t& max_body_bytes, THttpResponse& answer) const {
  if (access_check_) {
    if (const std::optional<TRejection> rejection = access_check_(head)) {
      Reject(*rejection, head, answer);
      return false;
    }
  }
  // An empty target counts as the root, as in Dispatch, so the root route's own body limit
  // applies.
  const std::string_view path = head.path.empty() ? std::string_view("/") : std::string_view(head.path);
  for (const TRoute& route : routes_) {
    if (route.method == head.method && route.path == path) {
      if (route.max_body_bytes > 0) max_body_bytes = route.max_body_bytes;
      break;
    }
  }
  return true;
}

void TRouter::Reject(const TRejection& rejection, const THttpRequest& head, THttpResponse& answer) const {
  rejection_(rejection, head, answer);
}

const TRoute* TRouter::Find(TStage stage, const std::string& method, const std::string& path) const {
  for (const TRoute& route : routes_)
    if (route.stage == stage && route.method == method && route.path == path) return &route;
  return nullptr;
}

void TRouter::Run(const TRoute& route, const THttpRequest& request, THttpResponse& response) {
  if (route.lock == TLockPolicy::kPharmacy) {
    std::lock_guard<std::mutex> lock(pharmacy_lock_);
    route.handler(request, response);
  } else {
    route.handler(request, response);
  }
  // The pharmacy lock is already released here, so this step does not hold up other handlers
  // waiting for it. An exception in the handler skips it.
  if (response.finish_unlocked) {
    const auto finish = std::move(response.finish_unlocked);
    response.finish_unlocked = nullptr;
    finish(response);
  }
}

THttpResponse TRouter::Dispatch(const THttpRequest& request) {
  // An empty target is the root; the request (body and all) is copied only then.
  if (request.path.empty()) {
    THttpRequest root = request;
    root.path = "/";
    return Dispatch(root);
  }
  THttpResponse response;
  try {
    // Before every stage, the page included: a refused device gets nothing.
    if (access_check_) {
      // Repeated after Admit so that a request handed straight to Dispatch is checked too.
      if (const std::optional<TRejection> rejection = access_check_(request)) {
        Reject(*rejection, request, response);
        return response;
      }
    }
    // Asset routes return before the nesting check and the gate, so their permission entry is not
    // consulted.
    if (const TRoute* asset = Find(TStage::kAsset, request.method, request.path)) {
      Run(*asset, request, response);
      return response;
    }
    for (TStage stage : {TStage::kSuite, TStage::kPharmacy}) {
      if (const TRoute* route = Find(stage, request.method, request.path)) {
        // JSON nested past the limit is refused before anyone reads it: the
        // gate looks for a token in the body, and handlers copy and print it.
        const std::string_view body = request.body;
        const std::size_t first = body.find_first_not_of(" \t\r\n");
        // Only a body whose first non-blank character opens an object or array is measured; "a=1"
        // or an empty body goes on.
        if (first != std::string_view::npos && (body[first] == '{' || body[first] == '[') &&
            !base::JsonNestingWithin(body)) {
          Reject(TRejection{400, kNestedTooDeepMessage}, request, response);
          return response;
        }
        // True means the gate has answered the request itself. It is asked before Run takes the
        // pharmacy lock, so it does not hold that lock while it works.
        if (gate_ && gate_(request, route->permission, response)) return response;
        Run(*route, request, response);
        return response;
      }
    }
    not_found_(response);
  } catch (const base::TFailure& e) {
    // The technical detail goes to the log; the page gets plain words.
    std::fprintf(stderr, "[ZarvikCode] %s %s failed: %s\n", request.method.c_str(), request.path.c_str(), e.what());
    error_(e.PublicMessage(), response);
  } catch (const std::exception& e) {
    error_(e.what(), response);
  } catch (...) {
    error_("Unexpected error.", response);
  }
  return response;
}

}  // namespace apotrax::net
