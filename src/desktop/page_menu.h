#pragma once

#include <cstddef>
#include <vector>

// Which items of a page's context menu a desktop program keeps: what edits,
// copies and checks spelling, the media controls and the developer tools; not a
// browser's navigation (a one-page app has no history to go back in), nor what
// opens or saves things elsewhere behind the app's back.
namespace desktop {

// The webview's menu actions, named as it names them.
enum class MenuAction {
  separator,
  custom,  // an item the shell added
  open_link,
  open_link_in_new_window,
  download_link,
  copy_link,
  open_image_in_new_window,
  download_image,
  copy_image,
  copy_image_url,
  open_frame_in_new_window,
  go_back,
  go_forward,
  stop,
  reload,
  copy,
  cut,
  paste,
  paste_as_plain_text,
  delete_text,
  select_all,
  input_methods,
  unicode,
  insert_emoji,
  spelling_guess,
  no_guesses_found,
  ignore_spelling,
  learn_spelling,
  ignore_grammar,
  font_menu,
  bold,
  italic,
  underline,
  outline,
  inspect_element,
  open_video_in_new_window,
  open_audio_in_new_window,
  copy_video_link,
  copy_audio_link,
  toggle_media_controls,
  toggle_media_loop,
  enter_video_fullscreen,
  media_play,
  media_pause,
  media_mute,
  download_video,
  download_audio,
  other,  // anything this list does not know: kept
};

bool keeps(MenuAction action);

// The positions of the items to keep, in order: kept actions, and separators
// only between two kept groups (none first, last or twice in a row).
std::vector<std::size_t> kept_items(const std::vector<MenuAction>& items);

}  // namespace desktop
