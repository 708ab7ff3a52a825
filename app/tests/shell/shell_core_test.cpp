// Window-free parts of the shell: which addresses are ours, which links may
// leave, and how the embedded files are served.
#include <gtest/gtest.h>

#include "origin.h"
#include "page_assets.h"

// Declared here and defined elsewhere in the build; the tests below use it as the real embedded
// set, and the damaged-stream case takes its first file as a sound stream.
extern const kelm::shell::EmbeddedFileSet kelm_shell_api_script;

namespace kelm::shell {
namespace {

// The cases require an exact match. The scheme is kelm in any letter case. The host is exactly
// lowercase "localhost", with no port, user part or extra label. Path, query and fragment may be
// anything. "kelm:localhost" without "//" is refused, and so is a kelm address carried inside a
// data URI.
TEST(Origin, OnlyTheInternalOriginIsOurs) {
    struct Case {
        const char* uri;
        bool ours;
    };
    const Case cases[] = {
        {"kelm://localhost/index.html", true},
        {"kelm://localhost/", true},
        {"kelm://localhost", true},
        {"kelm://localhost/main.js?x=1#y", true},
        {"kelm://localhost.evil/index.html", false},
        {"kelm://localhost:8080/index.html", false},
        {"kelm://user@localhost/index.html", false},
        {"kelm://evil.localhost/", false},
        {"kelm://LOCALHOST/", false},
        {"KELM://localhost/", true},  // schemes are case-insensitive
        {"kelmx://localhost/", false},
        {"http://localhost/", false},
        {"https://kelm/localhost/", false},
        {"file:///index.html", false},
        {"about:blank", false},
        {"data:text/html,kelm://localhost/", false},
        {"", false},
        {"kelm:localhost", false},
    };
    for (const Case& c : cases) {
        // Each failing expectation then names the address it was checking.
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(is_internal_origin(c.uri), c.ours);
    }
    EXPECT_EQ(internal_url("/index.html"), "kelm://localhost/index.html");
}

// Accepted are http and https with a host, mailto and tel. Refused are file, javascript, ftp,
// data, the internal scheme, an https address with an empty host, a relative path and the empty
// string.
TEST(Origin, WebLinksForTheDefaultHandler) {
    struct Case {
        const char* uri;
        bool web;
    };
    const Case cases[] = {
        {"https://help.example.com/kelm/", true},
        {"http://example.com", true},
        {"mailto:help@example.com", true},
        {"tel:+123456", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"kelm://localhost/index.html", false},
        {"ftp://example.com/", false},
        {"data:text/html,x", false},
        {"https:///no-host", false},
        {"/relative/path", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(is_web_link(c.uri), c.web);
    }
}

// Text types carry the utf-8 charset and binary ones carry none; an unknown extension falls back
// to a generic byte type.
TEST(PageAssets, MediaTypesCarryTheCharset) {
    EXPECT_EQ(content_type_for("/index.html"), "text/html; charset=utf-8");
    EXPECT_EQ(content_type_for("/main.js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(content_type_for("/styles.css"), "text/css; charset=utf-8");
    EXPECT_EQ(content_type_for("/icon.png"), "image/png");
    EXPECT_EQ(content_type_for("/unknown.bin"), "application/octet-stream");
}

TEST(PageAssets, ServesEmbeddedFilesAndNothingElse) {
    std::optional<Result<PageFile>> script = find_page_file(kelm_shell_api_script, "/kelm_api.js");
    ASSERT_TRUE(script.has_value());
    ASSERT_TRUE(script->ok()) << script->error();
    EXPECT_EQ(script->value().content_type, "text/javascript; charset=utf-8");
    // Finding a known substring shows that the body came back as readable script text.
    EXPECT_NE(script->value().body.find("window.webkit"), std::string::npos);

    // The lookup is exact: a missing name, a different letter case and a path with ".." all give
    // no value rather than an error.
    EXPECT_FALSE(find_page_file(kelm_shell_api_script, "/missing.js").has_value());
    EXPECT_FALSE(find_page_file(kelm_shell_api_script, "/KELM_API.JS").has_value());
    EXPECT_FALSE(find_page_file(kelm_shell_api_script, "/../kelm_api.js").has_value());
}

TEST(PageAssets, DamagedStreamIsAnError) {
    const EmbeddedFile& good = kelm_shell_api_script.files[0];
    // Cut short: the stream ends early.
    const EmbeddedFile truncated{"/index.html", good.data, good.size / 2, good.original_size};
    const EmbeddedFileSet set{&truncated, 1};
    // "/" is asked for and the file named "/index.html" is found; the file exists, so the result
    // is present but holds an error.
    std::optional<Result<PageFile>> page = find_page_file(set, "/");
    ASSERT_TRUE(page.has_value());
    EXPECT_FALSE(page->ok());
}

}  // namespace
}  // namespace kelm::shell
