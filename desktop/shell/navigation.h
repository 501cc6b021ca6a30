#pragma once

// Where the window's page may go. The window stays on the origin of the program's own listener:
// a link to any other web, mail or phone address opens with the system instead, and every other
// address is refused. Menu labels of the shared menu model arrive in the Windows form ("&&" for
// one "&"); GTK shows them literally.

#include <string>
#include <string_view>

namespace qb::desktop::shell {

enum class Navigation { Follow, OpenWithSystem, Refuse };

// "scheme://host[:port]" of an http or https address, lower-cased, the default port left out;
// empty for any other address.
std::string origin_of(std::string_view url);

// What the window does with a navigation to `target` from a page of `page_origin`;
// `new_window`: the page asked for another window (a link with a target, window.open).
Navigation decide_navigation(std::string_view page_origin, std::string_view target,
                             bool new_window);

// `url` without its fragment (where the window's address carries the access token).
std::string without_fragment(std::string_view url);

// The text GTK shows for a label of the menu model: each "&&" becomes "&".
std::string menu_label(std::string_view model_label);

}  // namespace qb::desktop::shell
