#include "peers/SourceAddress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>

#include "peers/HostResolver.h"

namespace veldmoor {
namespace {

using platform::HostQueryAnswer;
using platform::HostQueryStatus;

const IpAddress kMirror = Ipv4Address::FromOctets(10, 0, 0, 5);
const IpAddress kMirrorSecond = Ipv4Address::FromOctets(10, 0, 0, 6);
const IpAddress kTracker = Ipv4Address::FromOctets(10, 0, 0, 7);
const IpAddress kDualV6 = *IpAddress::Parse("2001:db8::5");

// Answers from a fixed table, so that parsing never depends on the network.
class TableResolver {
public:
    TableResolver()
        : resolver_(
              [this](const std::string& name) {
                  ++queries_;
                  HostQueryAnswer answer;
                  const auto found = names_.find(name);
                  if (found == names_.end()) {
                      answer.status = HostQueryStatus::kHostNotFound;
                  } else {
                      answer.status = HostQueryStatus::kFound;
                      answer.addresses = found->second;
                  }
                  return answer;
              },
              [] { return std::vector<std::string>{}; }) {}

    HostResolver& Resolver() { return resolver_; }
    int Queries() const { return queries_; }

private:
    std::map<std::string, std::vector<IpAddress>> names_{
        {"mirror", {kMirror, kMirrorSecond}}, {"t", {kTracker}}, {"dual", {kMirror, kMirrorSecond, kDualV6}}};
    std::atomic<int> queries_{0};
    HostResolver resolver_;
};

struct UrlCase {
    const char* url;
    int32_t kind;
    int32_t port;
    IpAddress ip;
    const char* host;
    const char* path;
    const char* fileName;
    const char* userName;
    const char* password;
    int32_t trackerKind;
    const char* scheme;
    const char* query;
};

TEST(ParseSourceUrlTest, FillsTheCandidateForEveryForm) {
    const UrlCase cases[] = {
        {"ftp://mirror/pub/a.exe", kPeerFtp, 21, kMirror, "mirror", "/pub/a.exe", "a.exe", "anonymous",
         kFtpGuestPassword, 0, "", ""},
        {"ftp://bob:pw@mirror:2121/pub/a.exe", kPeerFtp, 2121, kMirror, "mirror", "/pub/a.exe", "a.exe", "bob", "pw", 0,
         "", ""},
        // Percent escapes of other schemes are decoded first: "p@ss" survives as a password.
        {"FTP://bob:p%40ss@mirror/x", kPeerFtp, 21, kMirror, "mirror", "/x", "x", "bob", "p@ss", 0, "", ""},
        {"http://mirror:8080", kPeerHttp, 8080, kMirror, "mirror", "/", "", "", "", 0, "", ""},
        {"http://mirror/dir/setup.exe", kPeerHttp, 80, kMirror, "mirror", "/dir/setup.exe", "setup.exe", "", "", 0, "",
         ""},
        {"http://mirror\\dir\\setup.exe", kPeerHttp, 80, kMirror, "mirror", "/dir/setup.exe", "setup.exe", "", "", 0, "",
         ""},
        // HTTP escapes blanks and bytes beyond ASCII but keeps existing escapes;
        // the file name is the decoded text.
        {"http://mirror/a b%41.exe", kPeerHttp, 80, kMirror, "mirror", "/a%20b%41.exe", "a bA.exe", "", "", 0, "", ""},
        {"http://mirror/\xc3\xa9.exe", kPeerHttp, 80, kMirror, "mirror", "/%c3%a9.exe", "\xc3\xa9.exe", "", "", 0, "",
         ""},
        {"tracker://udp://t:6969/announce?x=1", kPeerTracker, 6969, kTracker, "t", "/announce", "", "", "", 0, "udp",
         "x=1"},
        {"tracker://http://t/announce", kPeerTracker, 80, kTracker, "t", "/announce", "", "", "", 1, "http", ""},
        {"tracker://tcp://t:8000/a:b", kPeerTracker, 8000, kTracker, "t", "/a:b", "", "", "", 1, "tcp", ""},
        // IPv6 literals stand in brackets, which the host keeps for the Host header.
        {"http://[2001:db8::1]:8080/dir/a.exe", kPeerHttp, 8080, *IpAddress::Parse("2001:db8::1"), "[2001:db8::1]",
         "/dir/a.exe", "a.exe", "", "", 0, "", ""},
        {"http://[2001:db8::1]/a", kPeerHttp, 80, *IpAddress::Parse("2001:db8::1"), "[2001:db8::1]", "/a", "a", "", "",
         0, "", ""},
        {"ftp://bob:pw@[::1]:2121/pub/a.exe", kPeerFtp, 2121, IpAddress::V6Loopback(), "[::1]", "/pub/a.exe", "a.exe",
         "bob", "pw", 0, "", ""},
        {"tracker://udp://[2001:db8::7]:6969/announce", kPeerTracker, 6969, *IpAddress::Parse("2001:db8::7"),
         "[2001:db8::7]", "/announce", "", "", "", 0, "udp", ""},
        // A dotted host needs no query.
        {"http://1.2.3.4/f", kPeerHttp, 80, Ipv4Address::FromOctets(1, 2, 3, 4), "1.2.3.4", "/f", "f", "", "", 0, "", ""},
    };
    for (const UrlCase& c : cases) {
        SCOPED_TRACE(c.url);
        TableResolver table;
        TPeerId candidate(c.url);
        ASSERT_TRUE(ParseSourceUrl(candidate, table.Resolver()));
        EXPECT_EQ(candidate.kind, c.kind);
        EXPECT_EQ(candidate.port, c.port);
        EXPECT_EQ(candidate.ip, c.ip);
        EXPECT_TRUE(candidate.resolved);
        EXPECT_FALSE(candidate.fatal);
        ASSERT_TRUE(candidate.HasDetails());
        const TPeerDetails& details = *candidate.details;
        EXPECT_EQ(details.host, c.host);
        EXPECT_EQ(details.path, c.path);
        EXPECT_EQ(details.fileName, c.fileName);
        EXPECT_EQ(details.userName, c.userName);
        EXPECT_EQ(details.password, c.password);
        EXPECT_EQ(details.trackerKind, c.trackerKind);
        EXPECT_EQ(details.scheme, c.scheme);
        EXPECT_EQ(details.query, c.query);
        EXPECT_EQ(candidate.url, c.url) << "the source text stays as given";
    }
}

TEST(ParseSourceUrlTest, KeepsTheFurtherAddressesForLaterAttempts) {
    TableResolver table;
    TPeerId candidate("http://mirror/a");
    ASSERT_TRUE(ParseSourceUrl(candidate, table.Resolver()));
    EXPECT_EQ(candidate.ip, kMirror);
    EXPECT_EQ(candidate.details->addresses, std::vector<IpAddress>{kMirrorSecond});

    // Parsing again starts the list afresh instead of piling up duplicates.
    ASSERT_TRUE(ParseSourceUrl(candidate, table.Resolver()));
    EXPECT_EQ(candidate.details->addresses, std::vector<IpAddress>{kMirrorSecond});
}

TEST(ParseSourceUrlTest, AHostWithBothFamiliesIsTriedOverIpv6FirstWithIpv4AsItsRacePartner) {
    TableResolver table;
    TPeerId candidate("http://dual/a.exe");
    ASSERT_TRUE(ParseSourceUrl(candidate, table.Resolver()));
    EXPECT_EQ(candidate.ip, kDualV6);
    EXPECT_EQ(RacePartner(candidate), kMirror);
    EXPECT_EQ(ConnectAddresses(candidate), (std::vector<IpAddress>{kDualV6, kMirror}));

    // A tracker hands other peers the address we announce from: IPv4 first, so
    // IPv4 peers keep hearing of a dual-stack player, over HTTP and UDP alike.
    for (const char* url : {"tracker://udp://dual:6969/announce", "tracker://http://dual:6969/announce"}) {
        TPeerId tracker(url);
        ASSERT_TRUE(ParseSourceUrl(tracker, table.Resolver())) << url;
        EXPECT_EQ(tracker.ip, kMirror) << url;
        EXPECT_EQ(RacePartner(tracker), kDualV6) << url;
    }
}

TEST(ParseSourceUrlTest, BtNodeTakesTheNumericAddressWithoutAQuery) {
    TableResolver table;
    TPeerId candidate("btnode://10.1.2.3:6881");
    ASSERT_TRUE(ParseSourceUrl(candidate, table.Resolver()));
    EXPECT_EQ(candidate.kind, kPeerBitTorrent);
    EXPECT_EQ(candidate.ip, Ipv4Address::FromOctets(10, 1, 2, 3));
    EXPECT_EQ(candidate.port, 6881);
    EXPECT_TRUE(candidate.resolved);
    EXPECT_FALSE(candidate.HasDetails());
    EXPECT_EQ(table.Queries(), 0);
}

TEST(ParseSourceUrlTest, RefusesWhatItCannotUse) {
    const char* refused[] = {
        "tracker://ws://t/announce",      // inner scheme neither http, tcp nor udp
        "tracker://t/announce",           // no inner scheme at all
        "gopher://mirror/a",              // unknown scheme
        "http://mirror:http/a",           // port is not a number
        "http://mirror:70000/a",          // port out of range
        "btnode://10.1.2:x",              // port is not a number
        "btnode://host.example:6881",     // a peer is given by its address only
        "btnode://0.0.0.0:6881",          // the invalid address
        "btnode://10.1.2:6881",           // three fields are no address (once read as 10.1.2.0)
        "http://[2001:db8::1/a",          // an unclosed bracket
        "http://[2001:db8::1]x/a",        // text after the bracket that is no port
        "http://[192.0.2.1]/a",           // brackets hold IPv6 only
        "http://[mirror]/a",              // and never a name
        "http://[2001:db8::1]:0/a",       // port 0
        "http://2001:db8::1/a",           // IPv6 without brackets cannot carry a port
        "ftp://mirror/a%0d%0aDELE x",     // CR LF would split an FTP command line
        "tracker://http://t/a%00b",       // NUL would cut the request line
        "http://mirror/a%0d%0a.exe",      // the decoded file name would hold a line break
    };
    for (const char* url : refused) {
        SCOPED_TRACE(url);
        TableResolver table;
        TPeerId candidate(url);
        EXPECT_FALSE(ParseSourceUrl(candidate, table.Resolver()));
        EXPECT_FALSE(candidate.resolved);
        EXPECT_EQ(table.Queries(), 0) << "nothing refused reaches the resolver";
    }
}

TEST(ParseSourceUrlTest, AnUnresolvableHostIsFatal) {
    TableResolver table;
    TPeerId candidate("http://nowhere.invalid/a.exe");
    EXPECT_FALSE(ParseSourceUrl(candidate, table.Resolver()));
    EXPECT_TRUE(candidate.fatal);
    EXPECT_FALSE(candidate.resolved);
    EXPECT_EQ(candidate.ip, std::nullopt);
}

TEST(NumericAddressTest, ReadsOnlyWholeAddressesOfEitherFamily) {
    struct Case {
        const char* text;
        std::optional<IpAddress> expected;
    };
    const Case cases[] = {
        {"10.1.2.3", Ipv4Address::FromOctets(10, 1, 2, 3)},
        {"255.255.255.254", Ipv4Address::FromOctets(255, 255, 255, 254)},
        {"2001:db8::1", IpAddress::Parse("2001:db8::1")},
        {"::ffff:10.1.2.3", Ipv4Address::FromOctets(10, 1, 2, 3)},
        {"1.2.3", std::nullopt},  // once 1.2.3.0: a short form no user means
        {"7", std::nullopt},
        {"0.0.0.0", std::nullopt},
        {"::", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"1.2.3.256", std::nullopt},
        {"1..3.4", std::nullopt},
        {"1.2.3.", std::nullopt},
        {"", std::nullopt},
        {"1.2.3.4x", std::nullopt},
        {"[2001:db8::1]", std::nullopt},
        {"99999999999.1", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseNumericAddress(c.text), c.expected) << c.text;
}

TEST(AddressTextTest, ShowsAddressAndPortWithBracketsForIpv6) {
    EXPECT_EQ(AddressPortText(Ipv4Address::FromOctets(10, 0, 0, 1), 6881), "10.0.0.1 : 6881");
    EXPECT_EQ(AddressPortText(*IpAddress::Parse("2001:db8::1"), 80), "[2001:db8::1] : 80");
}

TEST(SameSourceTest, ComparesByKind) {
    auto make = [](int32_t kind, const char* url, const IpAddress& ip, int32_t port) {
        auto candidate = std::make_unique<TPeerId>(url, kind);
        candidate->ip = ip;
        candidate->port = port;
        return candidate;
    };
    const IpAddress a = Ipv4Address::FromOctets(10, 0, 0, 1);
    const IpAddress b = Ipv4Address::FromOctets(10, 0, 0, 2);

    auto peer = make(kPeerBitTorrent, "", a, 6881);
    EXPECT_TRUE(SameSource(*peer, *peer));
    EXPECT_TRUE(SameSource(*peer, *make(kPeerBitTorrent, "other text", a, 6881)));
    EXPECT_FALSE(SameSource(*peer, *make(kPeerBitTorrent, "", a, 6882)));
    EXPECT_FALSE(SameSource(*peer, *make(kPeerHttp, "", a, 6881))) << "kinds differ";

    // Different addresses, same learnt identity: the same peer.
    auto moved = make(kPeerBitTorrent, "", b, 7000);
    peer->identity[0] = moved->identity[0] = 0x2D;
    EXPECT_TRUE(SameSource(*peer, *moved));
    // Two identities that were never learnt do not make two peers the same.
    EXPECT_FALSE(SameSource(*make(kPeerBitTorrent, "", a, 1), *make(kPeerBitTorrent, "", b, 2)));

    auto udpTracker = make(kPeerTracker, "tracker://udp://t:80/", a, 80);
    auto httpTracker = make(kPeerTracker, "tracker://http://t:80/", a, 80);
    udpTracker->Details().trackerKind = 0;
    httpTracker->Details().trackerKind = 1;
    EXPECT_FALSE(SameSource(*udpTracker, *httpTracker));
    httpTracker->Details().trackerKind = 0;
    EXPECT_TRUE(SameSource(*udpTracker, *httpTracker)) << "trackers compare by address, not text";

    EXPECT_TRUE(SameSource(*make(kPeerHttp, "http://m/a", a, 80), *make(kPeerHttp, "http://m/a", b, 81)));
    EXPECT_FALSE(SameSource(*make(kPeerFtp, "ftp://m/a", a, 21), *make(kPeerFtp, "ftp://m/b", a, 21)));
}

}  // namespace
}  // namespace veldmoor
