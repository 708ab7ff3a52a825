/*
 * Decides whether an address is the program's own page or a link for the system handler. It parses
 * the address with GLib's GUri and compares its parts. ParsedUri owns the parse result and frees
 * it when the scope ends.
 */
#include "origin.h"

#include <glib.h>

#include <array>

namespace kelm::shell {
namespace {

struct ParsedUri {
    GUri* uri = nullptr;
    explicit ParsedUri(std::string_view text) {
        std::string copy(text);
        // The copy gives GLib a NUL-terminated string. When the text does not parse, `uri` stays
        // null and both checks answer false.
        uri = g_uri_parse(copy.c_str(), G_URI_FLAGS_ENCODED, nullptr);
    }
    ~ParsedUri() {
        if (uri != nullptr) g_uri_unref(uri);
    }
    ParsedUri(const ParsedUri&) = delete;
    ParsedUri& operator=(const ParsedUri&) = delete;
};

std::string_view or_empty(const char* text) { return text == nullptr ? std::string_view{} : text; }

}  // namespace

bool is_internal_origin(std::string_view uri) {
    ParsedUri parsed(uri);
    if (parsed.uri == nullptr) return false;
    return or_empty(g_uri_get_scheme(parsed.uri)) == kInternalScheme &&
           or_empty(g_uri_get_host(parsed.uri)) == kInternalHost &&
           g_uri_get_port(parsed.uri) == -1 && g_uri_get_userinfo(parsed.uri) == nullptr;
}

std::string internal_url(std::string_view path) {
    std::string url(kInternalScheme);
    url += "://";
    url += kInternalHost;
    url += path;
    return url;
}

bool is_web_link(std::string_view uri) {
    ParsedUri parsed(uri);
    if (parsed.uri == nullptr) return false;
    const std::string_view scheme = or_empty(g_uri_get_scheme(parsed.uri));
    // An http or https address without a host is refused. Any scheme not named here, such as file,
    // gives false.
    if (scheme == "http" || scheme == "https") return !or_empty(g_uri_get_host(parsed.uri)).empty();
    return scheme == "mailto" || scheme == "tel";
}

}  // namespace kelm::shell
