#include "framework/window_state_file.hpp"

#include "base/log.hpp"

namespace velmo::framework {

WindowStateFile::WindowStateFile(std::filesystem::path file)
    : m_file(std::move(file)), m_states(load_window_states(*m_file)) {}

std::optional<WindowGeometry> WindowStateFile::saved(std::string_view label) const {
  const auto it = m_states.find(label);
  if (it == m_states.end()) return std::nullopt;
  return it->second;
}

void WindowStateFile::record(const std::string& label, const WindowGeometry& geometry) {
  if (m_file) m_states[label] = geometry;
}

void WindowStateFile::save() const {
  if (!m_file) return;
  if (auto saved = save_window_states(*m_file, m_states); !saved.ok())
    log_error("could not save the window state: ", saved.error().message);
}

}  // namespace velmo::framework
