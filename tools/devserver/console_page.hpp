#pragma once
// The inspect page of the devserver's web console: one self-contained HTML document (its styles
// and script inline, nothing loaded from elsewhere).

#include <string_view>

namespace tarnix::devserver {

extern const std::string_view kInspectPage;

}  // namespace tarnix::devserver
