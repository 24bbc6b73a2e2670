#include "desktop/page_menu.h"

namespace desktop {

bool keeps(MenuAction action) {
  switch (action) {
    case MenuAction::go_back:
    case MenuAction::go_forward:
    case MenuAction::stop:
    case MenuAction::reload:
    // Another window or the download folder, without the app knowing: the app
    // decides where its links and files go.
    case MenuAction::open_link:
    case MenuAction::open_link_in_new_window:
    case MenuAction::download_link:
    case MenuAction::open_image_in_new_window:
    case MenuAction::download_image:
    case MenuAction::open_frame_in_new_window:
    case MenuAction::open_video_in_new_window:
    case MenuAction::open_audio_in_new_window:
    case MenuAction::download_video:
    case MenuAction::download_audio:
      return false;
    default:
      return true;
  }
}

std::vector<std::size_t> kept_items(const std::vector<MenuAction>& items) {
  std::vector<std::size_t> kept;
  bool separator_owed = false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i] == MenuAction::separator) {
      separator_owed = !kept.empty();
      continue;
    }
    if (!keeps(items[i])) continue;
    if (separator_owed) {
      // The last separator seen before this item stands for the gap.
      std::size_t at = i;
      while (items[at] != MenuAction::separator) --at;
      kept.push_back(at);
      separator_owed = false;
    }
    kept.push_back(i);
  }
  return kept;
}

}  // namespace desktop
