#include "base/redact/url_mask.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace vantiro::redact;

namespace {

TEST(UrlMask, DatabaseUrls) {
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"no url here /etc/passwd", "no url here /etc/passwd"},
        {"connect postgres://alice:s3cret@db.example.com:5432/app?sslmode=require failed",
         "connect postgres://***@db.example.com:5432/app failed"},
        {"postgres://:pw@host/db", "postgres://***@host/db"},
        {"mysql://host:3306/db?x=1#frag", "mysql://host:3306/db"},
        {"see postgres://u:p@h/db.", "see postgres://***@h/db."},
        {"at postgres://u:p@h/db, then", "at postgres://***@h/db, then"},
        {"postgres://user:pa ss@host/db rest", "postgres://***@host/db rest"},
        {"postgres://u:p@host:abc/db and more", "<unparseable-db-url> and more"},
        {"weird ://x and 1a://y", "weird ://x and 1a://y <unparseable-db-url>"},
        {"POSTGRES://U:P@Host/db", "postgres://***@Host/db"},
        {"https://user:pw@Example.COM:443/path?q", "https://***@example.com/path"},
        {"[postgres://[::1]:5432/db]", "[postgres://[::1]:5432/db]"},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_db_url_text(c.text), c.expected) << c.text;
}

TEST(UrlMask, Paths) {
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"read /etc/app/config.toml", "read <path>/config.toml"},
        {"key /home/u/.ssh/id_rsa", "key <path>"},
        {"cert /srv/keys/server.pem", "cert <path>"},
        {"file /var/data/report.pdf.", "file <path>."},
        {"C:\\Users\\x\\settings.json", "<path>"},
        {"\\\\fileserver\\share\\app.log", "<path>/app.log"},
        {"/tmp stays, /tmp/x goes", "/tmp stays, <path> goes"},
        {"C:/Users/x/app.log", "C:<path>/app.log"},
        {"CN=web,O=Example", "CN=<masked>,O=<masked>"},
        {"CN=\"web, inc\" here", "CN=<masked> here"},
        {"CN=web server", "CN=<masked> server"},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_path_text(c.text), c.expected) << c.text;
}

TEST(UrlMask, FindUrlEnd) {
    EXPECT_EQ(find_url_end("abc def", 0), 3u);
    EXPECT_EQ(find_url_end("abc)def", 1), 3u);
    EXPECT_EQ(find_url_end("abc", 0), 3u);
}

}  // namespace
