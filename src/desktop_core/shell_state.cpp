#include "desktop_core/shell_state.hpp"

#include "base/atomic_file.hpp"
#include "base/json.hpp"

namespace velmo::shell {

bool read_close_to_tray(std::string_view text) {
  const auto document = parse_json_record(text, 1, {"closeToTray"});
  if (!document) return true;
  const Json* flag = nullptr;
  if (document->is_object()) {
    const auto found = document->find("closeToTray");
    if (found == document->end()) return true;
    flag = &*found;
  } else if (document->is_array() && document->size() == 1) {
    flag = &(*document)[0];
  }
  if (flag == nullptr || !flag->is_boolean()) return true;
  return flag->get<bool>();
}

std::string settings_text(bool close_to_tray) {
  return to_indented_json(Json{{"closeToTray", close_to_tray}});
}

bool load_close_to_tray(const std::optional<std::filesystem::path>& path) {
  if (!path) return true;
  auto text = read_file(*path);
  return text.ok() ? read_close_to_tray(text.value()) : true;
}

}  // namespace velmo::shell
