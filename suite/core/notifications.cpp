// The notifications list and desktop notifications of the suite manager.
#include "base/text.h"
#include "platform/clock.h"
#include "suite/core/integrations.h"
#include "suite/core/uzarvik.h"

namespace apotrax::suite {

void TZarvikManager::AddNotification(const std::string& title, const std::string& body, const std::string& kind) {
  auto guard = Lock();
  Json list = LoadJsonFile(kNotificationsFile, TJsonKind::kArray, Json::array());
  Json entry = Json::object();
  entry["createdAt"] = platform::NowIsoSeconds();
  entry["title"] = title;
  entry["body"] = body;
  entry["kind"] = kind;
  list.insert(list.begin(), std::move(entry));
  while (list.size() > kNotificationCap) list.erase(list.end() - 1);
  SaveJsonFile(kNotificationsFile, list);
}

bool TZarvikManager::Notify(std::string title, std::string body, bool force, const std::string& kind) {
  title = base::Trim(title);
  body = base::Trim(body);
  if (title.empty()) title = app_name_;
  if (body.empty()) return false;
  bool enabled = true;
  {
    auto guard = Lock();
    const Json settings = LoadIntegrations(*this);
    const auto found = settings.find("notificationsEnabled");
    if (found != settings.end() && found->is_boolean()) enabled = found->get<bool>();
    AddNotification(title, body, kind);
  }
  if (!force && !enabled) return false;
  TDesktopNotifier notifier;
  {
    std::lock_guard<std::mutex> guard(hooks_mutex_);
    notifier = desktop_notifier_;
  }
  // Outside the manager lock: showing a notification may take seconds.
  if (!notifier) return false;
  try {
    return notifier(title, body);
  } catch (const std::exception&) {
    return false;  // a notifier that fails has not delivered; the list entry stays
  }
}

}  // namespace apotrax::suite
