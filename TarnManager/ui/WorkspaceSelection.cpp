/*
 * Turns the window's selection and the current probe statuses into the workspace page's URL and
 * its device dictionary. When nothing is selected, or the selected device's probe has failed, the
 * URL falls back to the base URL and the dictionary to nothing.
 */
#include "WorkspaceSelection.h"

#include "platform/foundation/DateText.h"
#include "platform/foundation/PercentEncoding.h"

namespace tarn {

bool selectedDeviceProbeFailed(const std::optional<DiscoveredService>& selected, const ProbeStatusTable& statuses) {
  if (!selected) return false;
  // An id that has no status entry yet counts as not failed.
  const auto it = statuses.find(selected->id);
  return it != statuses.end() && it->second.kind() == DeviceProbeStatus::Kind::failure;
}

std::string workspaceURL(const std::string& baseURL, const std::optional<DiscoveredService>& selected,
                         const ProbeStatusTable& statuses) {
  if (!selected || selectedDeviceProbeFailed(selected, statuses)) return baseURL;
  return baseURL + "/manage.html?id=" + percentEncodedForURLQuery(selected->id);
}

std::optional<DeviceData> selectedDeviceData(const std::optional<DiscoveredService>& selected,
                                             const ProbeStatusTable& statuses) {
  if (!selected || selectedDeviceProbeFailed(selected, statuses)) return std::nullopt;
  // Null for a browsed record, so "isManual" is false and "manualHost" and "manualPort" become
  // JSON null.
  const auto* manual = selected->source.asManual();
  auto txt = nlohmann::json::object();
  // Copies the TXT entries key by key into a JSON object, so the page gets them as a dictionary.
  for (const auto& [key, value] : selected->txtRecord) txt[key] = value;
  return DeviceData{
      {"id", selected->id},
      {"name", selected->name},
      {"isManual", manual != nullptr},
      {"manualHost", manual ? nlohmann::json(manual->host) : nlohmann::json(nullptr)},
      {"manualPort", manual ? nlohmann::json(manual->port) : nlohmann::json(nullptr)},
      {"type", selected->type},
      {"txtRecord", std::move(txt)},
      {"discoveredAt", secondsSince1970(selected->discoveredAt)},
  };
}

}  // namespace tarn
