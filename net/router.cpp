#include "net/router.h"

#include <cstdio>
#include <stdexcept>

#include "base/failure.h"

namespace apotrax::net {

TRouter::TRouter()
    : not_found_([](THttpResponse& response) {
        response = THttpResponse{};
        response.status = 404;
        response.body = "Not found";
      }),
      error_([](const std::string& message, THttpResponse& response) {
        response = THttpResponse{};
        response.status = 500;
        response.body = message;
      }) {}

void TRouter::Add(TRoute route) {
  for (const TRoute& existing : routes_)
    if (existing.method == route.method && existing.path == route.path)
      throw std::logic_error("route registered twice: " + route.method + " " + route.path);
  routes_.push_back(std::move(route));
}

void TRouter::SetGate(TGate gate) {
  gate_ = std::move(gate);
}

void TRouter::SetAnswers(TNotFoundAnswer not_found, TErrorAnswer error) {
  not_found_ = std::move(not_found);
  error_ = std::move(error);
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
    if (const TRoute* asset = Find(TStage::kAsset, request.method, request.path)) {
      Run(*asset, request, response);
      return response;
    }
    if (gate_ && gate_(request, response)) return response;
    for (TStage stage : {TStage::kSuite, TStage::kPharmacy}) {
      if (const TRoute* route = Find(stage, request.method, request.path)) {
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
