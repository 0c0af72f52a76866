#include "peers/QProxyInfo.h"

#include <gtest/gtest.h>

#include "peers/SourceAddress.h"

namespace veldmoor {
namespace {

std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
    std::vector<uint8_t> bytes;
    for (const int value : values) bytes.push_back(static_cast<uint8_t>(value));
    return bytes;
}

long Parse(int32_t kind, std::string_view reply) {
    return ParseProxyReply(kind, reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
}

long Parse(int32_t kind, const std::vector<uint8_t>& reply) { return ParseProxyReply(kind, reply.data(), reply.size()); }

QProxyInfo HttpProxy() {
    QProxyInfo proxy;
    proxy.kind = kProxyHttp;
    proxy.ip = Ipv4Address::FromOctets(127, 0, 0, 1);
    proxy.port = 8888;
    proxy.targetLine = HttpProxyTargetLine("10.0.0.1", 443);
    return proxy;
}

TEST(QProxyInfoTest, IsConfiguredOnlyWithKindAddressAndPort) {
    QProxyInfo proxy = HttpProxy();
    EXPECT_TRUE(proxy.IsConfigured());
    proxy.port = 0;
    EXPECT_FALSE(proxy.IsConfigured());
    proxy = HttpProxy();
    proxy.ip.reset();
    EXPECT_FALSE(proxy.IsConfigured());
    proxy.ip = Ipv4Address::FromOctets(255, 255, 255, 255);
    EXPECT_FALSE(proxy.IsConfigured());
    proxy = HttpProxy();
    proxy.kind = kProxyNone;
    EXPECT_FALSE(proxy.IsConfigured());

    EXPECT_EQ(proxy.TimeoutSeconds(), 12);
    proxy.timeout = 3;
    EXPECT_EQ(proxy.TimeoutSeconds(), 3);
}

TEST(QProxyInfoTest, HttpConnectRequestIsExact) {
    QProxyInfo proxy = HttpProxy();
    EXPECT_EQ(BuildHttpConnectRequest(proxy), "CONNECT 10.0.0.1:443 HTTP/1.1\r\n\r\n");

    proxy.userName = "Aladdin";
    proxy.password = "open sesame";
    proxy.domain = "corp";
    EXPECT_EQ(BuildHttpConnectRequest(proxy),
              "CONNECT 10.0.0.1:443 HTTP/1.1\r\n"
              "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"
              "Domain: corp\r\n"
              "\r\n");

    proxy.method = "GET";
    proxy.domain.clear();
    proxy.userName.clear();
    EXPECT_EQ(BuildHttpConnectRequest(proxy), "GET 10.0.0.1:443 HTTP/1.1\r\n\r\n");
}

TEST(QProxyInfoTest, HttpConnectRequestRefusesFieldsThatBreakLines) {
    const auto withTarget = [](std::string target) {
        QProxyInfo proxy = HttpProxy();
        proxy.targetLine = std::move(target);
        return proxy;
    };
    EXPECT_FALSE(BuildHttpConnectRequest(withTarget("evil\r\nX-Injected: 1 HTTP/1.1\r\n")));
    EXPECT_FALSE(BuildHttpConnectRequest(withTarget(std::string("a\0b:1 HTTP/1.1\r\n", 17))));
    EXPECT_FALSE(BuildHttpConnectRequest(withTarget("a:1 HTTP/1.1"))) << "a target line ends its own line";
    QProxyInfo proxy = HttpProxy();
    proxy.domain = "corp\r\nX: y";
    EXPECT_FALSE(BuildHttpConnectRequest(proxy));
    proxy = HttpProxy();
    proxy.method = "CONNECT /x";
    EXPECT_FALSE(BuildHttpConnectRequest(proxy));
}

TEST(QProxyInfoTest, LogCopiesNeverShowCredentials) {
    QProxyInfo proxy = HttpProxy();
    proxy.userName = "alice";
    proxy.password = "s3cret";
    const std::string request = *BuildHttpConnectRequest(proxy);
    const std::string masked = MaskHttpConnectRequest(request);
    EXPECT_EQ(masked, "CONNECT 10.0.0.1:443 HTTP/1.1\r\nProxy-Authorization: Basic ******\r\n\r\n");
    EXPECT_EQ(MaskHttpConnectRequest("CONNECT a:1 HTTP/1.1\r\n\r\n"), "CONNECT a:1 HTTP/1.1\r\n\r\n");

    const std::string described = proxy.Describe();
    EXPECT_EQ(described.find("s3cret"), std::string::npos);
    EXPECT_NE(described.find("alice"), std::string::npos);
}

TEST(QProxyInfoTest, SocksRequestsAreExact) {
    const IpAddress ip = Ipv4Address::FromOctets(10, 1, 2, 3);
    EXPECT_EQ(BuildSocks4Request(ip, 6881, ""), Bytes({4, 1, 0x1A, 0xE1, 10, 1, 2, 3, 0}));
    EXPECT_EQ(BuildSocks4Request(ip, 80, "ab.c"), Bytes({4, 1, 0, 80, 0, 0, 0, 1, 0, 'a', 'b', '.', 'c', 0}));
    EXPECT_FALSE(BuildSocks4Request(ip, 80, std::string(256, 'a'))) << "a longer name would be cut";
    EXPECT_TRUE(BuildSocks4Request(ip, 80, std::string(255, 'a')));

    EXPECT_EQ(BuildSocks5Greeting(false), Bytes({5, 1, 0}));
    EXPECT_EQ(BuildSocks5Greeting(true), Bytes({5, 1, 2}));
    EXPECT_EQ(BuildSocks5Credentials("al", "pw!"), Bytes({1, 2, 'a', 'l', 3, 'p', 'w', '!'}));
    EXPECT_FALSE(BuildSocks5Credentials("al", std::string(256, 'p')));
    EXPECT_EQ(BuildSocks5ConnectRequest(ip, 443, ""), Bytes({5, 1, 0, 1, 10, 1, 2, 3, 1, 0xBB}));
    EXPECT_EQ(BuildSocks5ConnectRequest(ip, 443, "x.y"), Bytes({5, 1, 0, 3, 3, 'x', '.', 'y', 1, 0xBB}));
    EXPECT_EQ(BuildSocks5ConnectRequest(*IpAddress::Parse("2001:db8::1"), 443, ""),
              Bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xBB}));
    EXPECT_FALSE(BuildSocks4Request(*IpAddress::Parse("2001:db8::1"), 80, "")) << "SOCKS4 has no IPv6 form";
}

TEST(QProxyInfoTest, HttpReplyParser) {
    struct Case {
        std::string reply;
        long expected;
    };
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    const std::string withBody = "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n";
    const Case cases[] = {
        {"HTTP/1.1 200 Connection established\r\n", kProxyReplyNeedMore},
        {ok, static_cast<long>(ok.size())},
        {ok + "peer bytes", static_cast<long>(ok.size())},
        {"HTTP/1.0 200 OK\n\n", 17},
        {withBody + "01234", kProxyReplyNeedMore},
        {withBody + "0123456789tail", static_cast<long>(withBody.size() + 10)},
        {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", kProxyReplyFailed},
        {"HTTP/1.1 2\r\n\r\n", kProxyReplyFailed},
        {"HTTP/1.1\r\n\r\n", kProxyReplyFailed},
        {"HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n", kProxyReplyFailed},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n", kProxyReplyFailed},
        {"HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n", kProxyReplyFailed},  // beyond the reply cap
        // A Content-Length line after the header block belongs to the peer.
        {ok + "\nContent-Length: 5\r\n", static_cast<long>(ok.size())},
        {"HTTP/1.1 200 OK\r\n" + std::string(70000, 'x'), kProxyReplyFailed},  // no end within the cap
    };
    for (const Case& c : cases) EXPECT_EQ(Parse(kProxyHttp, c.reply), c.expected) << c.reply.substr(0, 60);
}

TEST(QProxyInfoTest, SocksReplyParsers) {
    struct Case {
        int32_t kind;
        std::vector<uint8_t> reply;
        long expected;
    };
    const Case cases[] = {
        {kProxySocks4, Bytes({0, 90, 0, 80, 10, 1, 2}), kProxyReplyNeedMore},
        {kProxySocks4, Bytes({0, 90, 0, 80, 10, 1, 2, 3}), 8},
        {kProxySocks4a, Bytes({0, 90, 0, 80, 10, 1, 2, 3, 'x'}), 8},
        {kProxySocks4, Bytes({0, 91, 0, 80, 10, 1, 2, 3}), kProxyReplyFailed},
        {kProxySocks4, Bytes({4, 90, 0, 80, 10, 1, 2, 3}), kProxyReplyFailed},
        {kProxySocks5, Bytes({5}), kProxyReplyNeedMore},
        {kProxySocks5, Bytes({5, 1}), kProxyReplyFailed},
        {kProxySocks5, Bytes({5, 0, 0, 1}), kProxyReplyNeedMore},
        {kProxySocks5, Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0}), kProxyReplyNeedMore},
        {kProxySocks5, Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 80}), 10},
        {kProxySocks5, Bytes({5, 0, 0, 3, 3, 'a', '.', 'b', 0}), kProxyReplyNeedMore},
        {kProxySocks5, Bytes({5, 0, 0, 3, 3, 'a', '.', 'b', 0, 80, 'x'}), 10},
        {kProxySocks5, Bytes({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), kProxyReplyNeedMore},
        {kProxySocks5, Bytes({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80, 'x'}), 22},
        {kProxySocks5, Bytes({5, 0, 0, 5, 0, 0, 0, 0, 0, 80}), kProxyReplyFailed},
        {kProxyNone, Bytes({0}), kProxyReplyFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.reply));
        EXPECT_EQ(Parse(c.kind, c.reply), c.expected);
    }
}

}  // namespace
}  // namespace veldmoor
