#pragma once
// What the window's web view grants a page that asks for a device or a capability. The page may
// record the user's voice (the reference library's Record button), so the application's own page
// gets the microphone; nothing else gets anything: not the camera, not any other origin, not
// notifications, geolocation or the rest of what a web page may ask a browser for.
//
// Header-only: the window module (which cannot call into the executable for it) and the tests
// both compile it.

#include <string_view>

namespace orvane::shell {

// What a page asked for, as far as the decision cares.
enum class PageAsk {
    microphone,  // user media, audio devices only
    camera,      // user media with a video device (with or without audio)
    screen,      // display capture
    other,       // any other permission request (notifications, geolocation, ...)
};

// Whether uri is a page of origin (scheme, host and port exactly; origin has no trailing slash).
// "http://127.0.0.1:4000" owns "http://127.0.0.1:4000/x" but not "http://127.0.0.1:40001/".
inline bool isOwnPage(std::string_view uri, std::string_view origin) {
    if (origin.empty() || !uri.starts_with(origin)) return false;
    std::string_view rest = uri.substr(origin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

// True when the request is to be allowed; every other request is denied.
inline bool grantsPageAsk(std::string_view pageURI, std::string_view origin, PageAsk ask) {
    return ask == PageAsk::microphone && isOwnPage(pageURI, origin);
}

}  // namespace orvane::shell
