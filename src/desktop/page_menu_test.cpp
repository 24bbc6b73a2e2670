/*
 * Table tests for four desktop pieces: which context-menu actions are kept and where separators
 * stay, which keys map to window actions, the crash notice's reload choice and wording, and the
 * spelling languages drawn from locale names.
 */
#include "desktop/page_menu.h"

#include <gtest/gtest.h>

#include "desktop/page_crash.h"
#include "desktop/spelling.h"
#include "desktop/window_keys.h"

namespace {

using namespace desktop;
using A = MenuAction;

// The dropped list is navigation and whatever opens or downloads something; copying links, images
// and their URLs stays, as do custom and other.
TEST(PageMenu, KeepsEditingAndCopyingNeverNavigation) {
  for (A kept : {A::copy, A::cut, A::paste, A::paste_as_plain_text, A::delete_text, A::select_all, A::copy_link,
                 A::copy_image, A::copy_image_url, A::insert_emoji, A::spelling_guess, A::no_guesses_found,
                 A::ignore_spelling, A::learn_spelling, A::input_methods, A::unicode, A::inspect_element,
                 A::media_play, A::media_pause, A::media_mute, A::toggle_media_controls, A::enter_video_fullscreen,
                 A::custom, A::other})
    EXPECT_TRUE(keeps(kept)) << static_cast<int>(kept);
  for (A dropped : {A::go_back, A::go_forward, A::stop, A::reload, A::open_link, A::open_link_in_new_window,
                    A::download_link, A::open_image_in_new_window, A::download_image, A::open_frame_in_new_window,
                    A::open_video_in_new_window, A::download_video, A::download_audio})
    EXPECT_FALSE(keeps(dropped)) << static_cast<int>(dropped);
}

// kept_items walks the menu once and owes a separator only after something has been kept. It
// writes the nearest preceding separator just before the next kept item.
TEST(PageMenu, SeparatorsOnlyBetweenKeptGroups) {
  constexpr A sep = A::separator;
  struct Case {
    std::vector<A> items;
    std::vector<std::size_t> kept;
  } cases[] = {
      // A page's blank area: nothing is left (and the menu is not shown).
      {{A::go_back, A::go_forward, A::reload}, {}},
      {{A::go_back, A::go_forward, A::reload, sep, A::inspect_element}, {4}},
      // A link: only its copy survives.
      {{A::open_link, A::open_link_in_new_window, A::download_link, A::copy_link}, {3}},
      // A text field with spelling guesses.
      {{A::spelling_guess, A::spelling_guess, sep, A::ignore_spelling, A::learn_spelling, sep, A::cut, A::copy,
        A::paste, sep, A::select_all},
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      // Dropped groups take their separators with them.
      {{A::copy, sep, A::go_back, A::reload, sep, A::select_all}, {0, 4, 5}},
      {{sep, A::copy, sep, sep, A::paste, sep}, {1, 3, 4}},
      {{A::open_image_in_new_window, A::download_image, A::copy_image, A::copy_image_url, sep, A::go_back}, {2, 3}},
  };
  // Trace of {copy, sep, go_back, reload, sep, select_all}: copy is kept at 0, and the separators
  // at 1 and 4 each leave one owed. select_all at 5 walks back to 4, giving {0, 4, 5}. A leading
  // separator is never owed, and a trailing one is never written.
  for (const Case& c : cases) EXPECT_EQ(kept_items(c.items), c.kept);
}

TEST(WindowKeys, TheDesktopsKeys) {
  using K = KeyAction;
  // Plus, equal and keypad add zoom in with or without Shift. Minus, zero, W and Q expect Ctrl
  // alone, and F11 expects no modifier at all.
  const Modifiers none, ctrl{true}, ctrl_shift{true, true}, ctrl_alt{true, false, true}, shift{false, true},
      super{true, false, false, true};
  struct Case {
    std::uint32_t key;
    Modifiers modifiers;
    KeyAction action;
  } cases[] = {
      {keysym::plus, ctrl, K::zoom_in},        {keysym::plus, ctrl_shift, K::zoom_in},
      {keysym::equal, ctrl, K::zoom_in},       {keysym::equal, ctrl_shift, K::zoom_in},
      {keysym::kp_add, ctrl, K::zoom_in},      {keysym::minus, ctrl, K::zoom_out},
      {keysym::kp_subtract, ctrl, K::zoom_out}, {keysym::minus, ctrl_shift, K::none},
      {keysym::zero, ctrl, K::zoom_reset},     {keysym::kp_0, ctrl, K::zoom_reset},
      {keysym::kp_insert, ctrl, K::zoom_reset}, {keysym::zero, ctrl_shift, K::none},
      {keysym::f11, none, K::fullscreen},      {keysym::f11, shift, K::none},
      {keysym::f11, ctrl, K::none},            {keysym::w, ctrl, K::close_window},
      {keysym::w, ctrl_shift, K::none},        {keysym::w, none, K::none},
      {keysym::q, ctrl, K::quit},              {keysym::q, ctrl_shift, K::none},
      {keysym::q, ctrl_alt, K::none},          {keysym::w, super, K::none},
      {keysym::plus, none, K::none},           {0x61 /* a */, ctrl, K::none},
  };
  // A failing case prints the key in hexadecimal along with each modifier flag.
  for (const Case& c : cases)
    EXPECT_EQ(key_action(c.key, c.modifiers), c.action)
        << std::hex << c.key << " ctrl " << c.modifiers.control << " shift " << c.modifiers.shift << " alt "
        << c.modifiers.alt << " super " << c.modifiers.super;
}

TEST(PageCrash, ReloadedOnceNotInALoop) {
  using namespace std::chrono_literals;
  struct Case {
    PageDeath death;
    std::optional<std::chrono::steady_clock::duration> since_reload;
    bool reload;
    std::string text;
  } cases[] = {
      {PageDeath::crashed, std::nullopt, true, "Draxel crashed."},
      {PageDeath::out_of_memory, std::nullopt, true, "Draxel ran out of memory."},
      {PageDeath::crashed, 2s, false, "Draxel crashed."},
      {PageDeath::out_of_memory, 29s, false, "Draxel ran out of memory."},
      {PageDeath::crashed, 30s, true, "Draxel crashed."},
      {PageDeath::crashed, 10min, true, "Draxel crashed."},
  };
  // The boundary is reload_settle: 29 s after a reload gives no reload, and 30 s gives one.
  for (const Case& c : cases) {
    CrashNotice notice = crash_notice("Draxel", c.death, c.since_reload);
    EXPECT_EQ(notice.reload, c.reload) << c.text;
    EXPECT_EQ(notice.text, c.text);
    EXPECT_NE(notice.detail.find("not saved"), std::string::npos);
    // The detail always warns about unsaved changes, and it says "not reloaded" exactly when the
    // page is left alone.
    EXPECT_EQ(notice.detail.find("not reloaded") == std::string::npos, c.reload);
  }
  // An empty app name becomes "The app".
  EXPECT_EQ(crash_notice("", PageDeath::crashed, std::nullopt).text, "The app crashed.");
}

TEST(Spelling, TheLocalesLanguages) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> languages;
  } cases[] = {
      {{"en_GB.UTF-8", "en_GB", "en.UTF-8", "en", "C"}, {"en_GB", "en"}},
      {{"de_CH.utf8@euro", "de_CH", "de", "C"}, {"de_CH", "de"}},
      {{"pt_BR", "fr_FR.UTF-8", "fr_FR", "fr", "pt", "C"}, {"pt_BR", "fr_FR", "fr", "pt"}},
      {{"C.UTF-8", "C"}, {"en_US"}},
      {{"POSIX"}, {"en_US"}},
      {{}, {"en_US"}},
      {{"../../etc", "en"}, {"en"}},
  };
  // The expected lists drop codeset and modifier parts and merge duplicates in first-seen order.
  // They leave out C, POSIX and names like "../../etc", and fall back to "en_US" when nothing
  // remains.
  for (const Case& c : cases) EXPECT_EQ(spelling_languages(c.names), c.languages);
}

}  // namespace
