#include "cmd/quarrix-desktop/window.h"

#include "frontend/assets.h"

namespace quarrix::desktop_entry {

platform::windowshell::Options ConsoleWindow() {
  platform::windowshell::Options o;
  o.title = "Sorvane";
  o.width = 1440;
  o.height = 920;
  o.min_width = 1100;
  o.min_height = 700;
  o.background = {24, 25, 28, 255};
  o.mac.title_bar_transparent = true;
  o.mac.hide_title = true;
  o.mac.full_size_content = true;
  o.mac.toolbar = true;
  o.mac.hide_toolbar_separator = true;
  o.mac.escape_leaves_fullscreen = false;
  o.assets = frontend::Assets();
  o.disable_context_menu = true;
  return o;
}

}  // namespace quarrix::desktop_entry
