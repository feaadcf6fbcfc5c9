// The address and URL rules are what keeps a mail from reaching this machine or its networks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image_proxy/image_proxy.hpp"
#include "image_proxy/image_rules.hpp"

namespace {

namespace ip = velmo::image_proxy;

bool is_public(const std::string& text) {
  return ip::is_public_address(boost::asio::ip::make_address(text));
}

// The first and last address of every refused range, and the addresses just outside each.
TEST(PublicAddress, IPv4RangesAreRefusedFromTheirFirstToTheirLastAddress) {
  const std::vector<std::string> refused = {
      "0.0.0.0",    "0.255.255.255",   "10.0.0.0",     "10.255.255.255",  "100.64.0.0",  "100.127.255.255",
      "127.0.0.0",  "127.255.255.255", "169.254.0.0",  "169.254.255.255", "172.16.0.0",  "172.31.255.255",
      "192.0.0.0",  "192.0.0.255",     "192.0.2.0",    "192.0.2.255",     "192.168.0.0", "192.168.255.255",
      "198.18.0.0", "198.19.255.255",  "198.51.100.0", "198.51.100.255",  "203.0.113.0", "203.0.113.255",
      "224.0.0.0",  "239.255.255.255", "240.0.0.0",    "255.255.255.255",
  };
  for (const auto& address : refused) EXPECT_FALSE(is_public(address)) << address;
  const std::vector<std::string> outside = {
      "1.0.0.0",         "9.255.255.255",   "11.0.0.0",        "100.63.255.255",  "100.128.0.0",
      "126.255.255.255", "128.0.0.0",       "169.253.255.255", "169.255.0.0",     "172.15.255.255",
      "172.32.0.0",      "191.255.255.255", "192.0.1.0",       "192.0.1.255",     "192.0.3.0",
      "192.167.255.255", "192.169.0.0",     "198.17.255.255",  "198.20.0.0",      "198.51.99.255",
      "198.51.101.0",    "203.0.112.255",   "203.0.114.0",     "223.255.255.255", "8.8.8.8",
  };
  for (const auto& address : outside) EXPECT_TRUE(is_public(address)) << address;
}

TEST(PublicAddress, IPv6IsPublicOnlyInGlobalUnicastOutsideTheSpecialBlocks) {
  const std::vector<std::string> refused = {
      "::",   // unspecified
      "::1",  // loopback
      "::127.0.0.1",
      "::8.8.8.8",                                // IPv4-compatible, whatever the IPv4 address
      "1fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",  // just below 2000::/3
      "4000::",                                   // just above it
      "2002::",
      "2002:ffff:ffff:ffff:ffff:ffff:ffff:ffff",  // 6to4
      "2001::",
      "2001:0:ffff:ffff:ffff:ffff:ffff:ffff",  // Teredo
      "2001:db8::",
      "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff",  // documentation
      "64:ff9b::808:808",                        // NAT64 lies outside 2000::/3
      "fc00::",
      "fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",  // unique local
      "fe80::1",
      "ff02::1",  // link-local, multicast
  };
  for (const auto& address : refused) EXPECT_FALSE(is_public(address)) << address;
  const std::vector<std::string> public_ones = {
      "2000::",
      "3fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
      "2001:1::",
      "2001:db7:ffff:ffff:ffff:ffff:ffff:ffff",
      "2001:db9::",
      "2003::",
      "2001:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
      "2606:4700::1111",
  };
  for (const auto& address : public_ones) EXPECT_TRUE(is_public(address)) << address;
}

TEST(PublicAddress, AnIPv4MappedAddressIsJudgedAsItsIPv4Address) {
  for (const std::string refused : {"::ffff:127.0.0.1", "::ffff:10.0.0.1", "::ffff:0.0.0.0", "::ffff:169.254.169.254",
                                    "::ffff:255.255.255.255", "::ffff:7f00:1"})
    EXPECT_FALSE(is_public(refused)) << refused;
  for (const std::string public_one : {"::ffff:8.8.8.8", "::ffff:1.0.0.0", "::ffff:223.255.255.255"})
    EXPECT_TRUE(is_public(public_one)) << public_one;
  // One bit off the mapped prefix is not mapped, and lies outside 2000::/3.
  EXPECT_FALSE(is_public("::fffe:808:808"));
  EXPECT_FALSE(is_public("0:0:0:1:0:ffff:808:808"));
}

bool allowed(const std::string& text) {
  auto parsed = velmo::url::parse(text);
  if (!parsed.ok()) ADD_FAILURE() << "does not parse: " << text;
  return parsed.ok() && ip::is_allowed_image_url(parsed.value());
}

TEST(ImageUrl, RefusesThisMachineTheLocalNetworksUserInfoOtherPortsAndOtherSchemes) {
  const std::vector<std::string> refused = {
      "https://localhost/a.png",
      "https://LOCALHOST/a.png",
      "https://sub.localhost/a.png",
      "https://a.b.localhost/a.png",
      "https://localhost./a.png",
      "https://sub.localhost./a.png",
      "http://127.0.0.1/a.png",
      "http://127.1/a.png",
      "http://0x7f000001/a.png",
      "http://2130706433/a.png",
      "http://0177.0.0.1/a.png",
      "http://0/a.png",
      "http://10.0.0.1/a.png",
      "http://192.168.1.1/a.png",
      "http://169.254.169.254/latest/meta-data",
      "http://[::1]/a.png",
      "http://[::ffff:127.0.0.1]/a.png",
      "http://[::ffff:10.0.0.1]/a.png",
      "http://[::127.0.0.1]/a.png",
      "http://[fe80::1]/a.png",
      "https://user@img.example/a.png",
      "https://user:secret@img.example/a.png",
      "https://:secret@img.example/a.png",
      "https://img.example:8443/a.png",
      "http://img.example:443/a.png",
      "https://img.example:80/a.png",
      "http://img.example:0/a.png",
      "ftp://img.example/a.png",
      "ws://img.example/a.png",
      "file:///etc/passwd",
      "data:image/png;base64,AAAA",
      "mailimg://localhost/x",
  };
  for (const auto& url : refused) EXPECT_FALSE(allowed(url)) << url;
}

TEST(ImageUrl, AllowsPublicHostsOnTheDefaultPorts) {
  for (const std::string url :
       {"https://img.example/a.png", "http://img.example/a.png?size=2", "http://img.example:80/a.png",
        "https://img.example:443/a.png", "https://localhost.example/a.png", "https://8.8.8.8/a.png",
        "https://[2606:4700::1111]/a.png",
        "https://b\xC3\xBC"
        "cher.example/a.png"})
    EXPECT_TRUE(allowed(url)) << url;
}

TEST(ImageContentType, OnlyImageTypesWithASubtype) {
  for (const std::string type : {"image/png", "image/svg+xml", "IMAGE/PNG; charset=binary", "  image/gif  ", "image/x"})
    EXPECT_TRUE(ip::is_image_content_type(type)) << type;
  for (const std::string type : {"image/", " image/ ; x=1", "text/html", "", "image", "application/image/png",
                                 "imag/png", "text/html; image/png"})
    EXPECT_FALSE(ip::is_image_content_type(type)) << type;
}

TEST(RedirectPolicy, FollowsFourRedirectsAndRefusesTheFifthAndRefusedTargets) {
  const auto next = velmo::url::parse("https://img.example/next.png").value();
  std::vector<std::string> previous{"https://img.example/0.png"};
  for (int redirect = 1; redirect <= 4; ++redirect) {
    EXPECT_TRUE(ip::image_redirect_policy(next, previous).ok()) << redirect;
    previous.push_back("https://img.example/" + std::to_string(redirect) + ".png");
  }
  const auto fifth = ip::image_redirect_policy(next, previous);
  ASSERT_FALSE(fifth.ok());
  EXPECT_EQ(fifth.error().message, "too many redirects");

  const auto local = ip::image_redirect_policy(velmo::url::parse("http://127.0.0.1/x").value(), {previous.data(), 1});
  ASSERT_FALSE(local.ok());
  EXPECT_EQ(local.error().message, "redirect to a refused address");
}

// What a request of the image scheme names, or the status it gets at once.
TEST(ImageRequest, TheDecodedPathIsTheImageUrl) {
  struct Case {
    std::string label, method, uri;
    std::variant<std::string, int> expected;  // the image URL or a status
  };
  const std::vector<Case> cases = {
      {"main", "GET", "mailimg://localhost/https%3A%2F%2Fimg.example%2Fa.png",
       std::string("https://img.example/a.png")},
      {"main", "GET", "mailimg://localhost///https%3A%2F%2Fimg.example%2Fa.png",
       std::string("https://img.example/a.png")},
      {"main", "GET", "mailimg:https%3A%2F%2Fimg.example%2Fa.png", std::string("https://img.example/a.png")},
      // The query of the scheme request is not the image's; the image's own arrives encoded.
      {"main", "GET", "mailimg://localhost/https%3A%2F%2Fimg.example%2Fa.png?x=1",
       std::string("https://img.example/a.png")},
      {"main", "GET", "mailimg://localhost/https%3A%2F%2Fimg.example%2Fa.png%3Fx%3D1",
       std::string("https://img.example/a.png?x=1")},
      {"main", "GET", "mailimg://localhost/https%3A%2F%2Fimg.example%2Fa+b.png",
       std::string("https://img.example/a+b.png")},
      {"other", "GET", "mailimg://localhost/https%3A%2F%2Fimg.example%2Fa.png", 403},
      {"", "GET", "mailimg://localhost/https%3A%2F%2Fimg.example%2Fa.png", 403},
      {"main", "POST", "mailimg://localhost/https%3A%2F%2Fimg.example%2Fa.png", 403},
      {"main", "HEAD", "mailimg://localhost/https%3A%2F%2Fimg.example%2Fa.png", 403},
      {"main", "GET", "mailimg://localhost/", 400},
      {"main", "GET", "mailimg://localhost", 400},
      {"main", "GET", "mailimg://localhost/a.png", 400},
      {"main", "GET", "mailimg://localhost/https%3A%2F%2Fimg.example%2F%FF.png", 400},
      {"main", "GET", "mailimg://localhost/https%3A%2F%2F127.0.0.1%2Fa.png", 400},
      {"main", "GET", "mailimg://localhost/https%3A%2F%2Flocalhost%2Fa.png", 400},
      {"main", "GET", "mailimg://localhost/javascript%3Aalert(1)", 400},
  };
  for (const auto& c : cases) {
    const auto got = ip::image_url_of_request(c.label, c.method, c.uri);
    if (const auto* status = std::get_if<int>(&c.expected)) {
      ASSERT_TRUE(std::holds_alternative<int>(got)) << c.uri;
      EXPECT_EQ(std::get<int>(got), *status) << c.label << " " << c.method << " " << c.uri;
    } else {
      ASSERT_TRUE(std::holds_alternative<velmo::url::Url>(got)) << c.uri;
      EXPECT_EQ(std::get<velmo::url::Url>(got).href(), std::get<std::string>(c.expected)) << c.uri;
    }
  }
}

}  // namespace
