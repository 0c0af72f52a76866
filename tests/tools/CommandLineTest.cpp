#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/TaskApi.h"
#include "tools/veldmoor-get/CommandLine.h"
#include "tools/veldmoor-get/ExitStatus.h"

namespace veldmoor {
namespace {

CommandLine Parse(const std::vector<std::string>& arguments) {
    const std::vector<std::string_view> views(arguments.begin(), arguments.end());
    return ParseCommandLine(views);
}

GetOptions ParseOk(const std::vector<std::string>& arguments) {
    const CommandLine parsed = Parse(arguments);
    if (const auto* error = std::get_if<UsageError>(&parsed)) ADD_FAILURE() << "usage error: " << error->message;
    EXPECT_TRUE(std::holds_alternative<GetOptions>(parsed));
    return std::holds_alternative<GetOptions>(parsed) ? std::get<GetOptions>(parsed) : GetOptions{};
}

TEST(CommandLineTest, EveryOptionLandsInTheRecord) {
    const GetOptions options = ParseOk({"-o", "out/game.exe", "-T", "game.torrent", "--state", "keep/game.state",
                                        "--mirror", "http://10.0.0.1/game.exe=cdn.example", "--limit", "512",
                                        "--connections", "7", "--p2p", "off", "--port", "6881", "--proxy",
                                        "socks5://bob:pw@127.0.0.1:1080", "--seed", "--status-json", "--quiet",
                                        "--verbose", "http://a.example/game.exe", "ftp://b.example/game.exe"});
    EXPECT_EQ(options.output, "out/game.exe");
    EXPECT_EQ(options.torrent, "game.torrent");
    EXPECT_EQ(options.stateFile, "keep/game.state");
    ASSERT_EQ(options.mirrors.size(), 1u);
    EXPECT_EQ(options.mirrors[0].url, "http://10.0.0.1/game.exe");
    EXPECT_EQ(options.mirrors[0].hostName, "cdn.example");
    EXPECT_EQ(options.downloadLimitKiB, 512);
    EXPECT_EQ(options.connections, 7);
    EXPECT_EQ(options.peerToPeer, false);
    EXPECT_FALSE(options.PeerToPeerWanted());
    EXPECT_EQ(options.listenPort, 6881);
    ASSERT_TRUE(options.proxy.has_value());
    EXPECT_EQ(options.proxy->kind, kProxyKindSocks5);
    EXPECT_EQ(options.proxy->userName, "bob");
    EXPECT_TRUE(options.seed);
    EXPECT_TRUE(options.statusJson);
    EXPECT_TRUE(options.quiet);
    EXPECT_TRUE(options.verbose);
    EXPECT_EQ(options.urls, (std::vector<std::string>{"http://a.example/game.exe", "ftp://b.example/game.exe"}));
}

TEST(CommandLineTest, DefaultsFollowTheOutputAndTheTaskKind) {
    const GetOptions http = ParseOk({"-o", "dl/game.exe", "http://a.example/game.exe"});
    EXPECT_EQ(http.stateFile, "dl/game.exe.vminfo");
    EXPECT_FALSE(http.PeerToPeerWanted()) << "no peers without a torrent";
    EXPECT_FALSE(http.downloadLimitKiB.has_value());
    EXPECT_FALSE(http.connections.has_value());
    EXPECT_FALSE(http.listenPort.has_value());
    EXPECT_FALSE(http.proxy.has_value());
    EXPECT_TRUE(http.mirrors.empty());
    EXPECT_FALSE(http.seed || http.statusJson || http.quiet || http.verbose);

    const GetOptions torrent = ParseOk({"-o", "game.exe", "-T", "game.torrent"});
    EXPECT_TRUE(torrent.PeerToPeerWanted());
    EXPECT_TRUE(torrent.urls.empty());
    EXPECT_EQ(ParseOk({"-o", "game.exe", "-T", "game.torrent", "--p2p", "on"}).peerToPeer, true);
}

TEST(CommandLineTest, ValueSpellingsAllMeanTheSame) {
    const std::vector<std::vector<std::string>> spellings = {
        {"-o", "x.bin", "--limit", "64", "http://h/x"},
        {"--output", "x.bin", "--limit=64", "http://h/x"},
        {"--output=x.bin", "--limit", "64", "http://h/x"},
        {"-ox.bin", "--limit=64", "http://h/x"},
        {"--limit", "64", "http://h/x", "-o", "x.bin"},
    };
    for (size_t i = 0; i < spellings.size(); ++i) {
        SCOPED_TRACE(i);
        const GetOptions options = ParseOk(spellings[i]);
        EXPECT_EQ(options.output, "x.bin");
        EXPECT_EQ(options.downloadLimitKiB, 64);
        EXPECT_EQ(options.urls, std::vector<std::string>{"http://h/x"});
    }
}

TEST(CommandLineTest, RepeatedMirrorsKeepTheirOrderAndHostNames) {
    const GetOptions options = ParseOk({"-o", "x", "http://h/x", "--mirror", "http://10.0.0.1/x", "--mirror",
                                        "http://10.0.0.2/x=cdn.example", "--mirror=ftp://10.0.0.3/x",
                                        "--mirror", "http://10.0.0.4/get?id=3=null"});
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"http://10.0.0.1/x", "null"},
        {"http://10.0.0.2/x", "cdn.example"},
        {"ftp://10.0.0.3/x", "null"},
        {"http://10.0.0.4/get?id=3", "null"},
    };
    ASSERT_EQ(options.mirrors.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(options.mirrors[i].url, expected[i].first) << i;
        EXPECT_EQ(options.mirrors[i].hostName, expected[i].second) << i;
    }
}

TEST(CommandLineTest, HelpIsAskedForEvenAmongOtherArguments) {
    EXPECT_TRUE(std::holds_alternative<HelpRequest>(Parse({"--help"})));
    EXPECT_TRUE(std::holds_alternative<HelpRequest>(Parse({"-o", "x", "-h"})));
    EXPECT_TRUE(std::holds_alternative<UsageError>(Parse({"--bogus", "--help"})))
        << "an unknown option is reported before help";
}

TEST(CommandLineTest, TheHelpTextListsEveryExitStatus) {
    const std::string usage = UsageText();
    for (const ExitStatusEntry& entry : ExitStatusTable()) {
        EXPECT_NE(usage.find(std::to_string(entry.status) + "  " + entry.meaning), std::string::npos) << entry.status;
    }
}

struct BadCase {
    std::vector<std::string> arguments;
    std::string messagePart;
};

TEST(CommandLineTest, BadArgumentsAreUsageErrorsThatSayWhy) {
    const std::string longPath(5000, 'a');
    const std::vector<BadCase> cases = {
        {{}, "missing -o/--output"},
        {{"http://h/x"}, "missing -o/--output"},
        {{"-o", "x"}, "nothing to download"},
        {{"-o", "x", "--bogus", "http://h/x"}, "unknown option '--bogus'"},
        {{"-o", "x", "--bogus=1", "http://h/x"}, "unknown option '--bogus'"},
        {{"-o", "x", "-Z", "http://h/x"}, "unknown option '-Z'"},
        {{"-o", "x", "-qZ", "http://h/x"}, "unknown option '-qZ'"},
        {{"http://h/x", "-o"}, "option --output needs a value"},
        {{"-o", "", "http://h/x"}, "--output needs a file name"},
        {{"-o", "x", "-o", "y", "http://h/x"}, "--output given twice"},
        {{"-o", "x", "-T", "a.torrent", "--torrent", "b.torrent"}, "--torrent given twice"},
        {{"-o", "x", "--limit", "abc", "http://h/x"}, "--limit: 'abc' is not a whole number from 0 to 32766"},
        {{"-o", "x", "--limit", "-1", "http://h/x"}, "--limit"},
        {{"-o", "x", "--limit", "32767", "http://h/x"}, "--limit"},
        {{"-o", "x", "--limit", "12k", "http://h/x"}, "--limit"},
        {{"-o", "x", "--limit", "", "http://h/x"}, "--limit"},
        {{"-o", "x", "--limit", "99999999999", "http://h/x"}, "--limit"},
        {{"-o", "x", "--connections", "0", "http://h/x"}, "--connections: '0' is not a whole number from 1"},
        {{"-o", "x", "--port", "65536", "http://h/x"}, "--port: '65536'"},
        {{"-o", "x", "--port", "0", "http://h/x"}, "--port: '0'"},
        {{"-o", "x", "--p2p", "yes", "http://h/x"}, "--p2p: 'yes' is neither 'on' nor 'off'"},
        {{"-o", "x", "--seed=1", "-T", "t"}, "--seed takes no value"},
        {{"-o", "x", "--seed", "http://h/x"}, "--seed needs a torrent"},
        {{"-o", "x", "--", "--seed"}, "'--seed' is not an http:// or ftp:// URL"},
        {{"-o", "x", "https://h/x"}, "'https://h/x' is not an http:// or ftp:// URL"},
        {{"-o", "x", "http://"}, "names no host"},
        {{"-o", "x", "http://h/a b"}, "blanks or control characters"},
        {{"-o", "x", "http://h/a\nhttp://evil/"}, "blanks or control characters"},
        {{"-o", "x", "-T", "t", "--mirror", "tracker://h/x"}, "--mirror: 'tracker://h/x' is not an http://"},
        {{"-o", "x", "-T", "t", "--mirror", "http://h/x="}, "empty or malformed host name"},
        {{"-o", "x", "-T", "t", "--mirror", "http://h/x=a b"}, "empty or malformed host name"},
        {{"-o", "x", "--proxy", "ftp://h:1", "http://h/x"}, "--proxy: 'ftp://h:1'"},
        {{"-o", longPath, "http://h/x"}, "the output path is too long"},
        {{"-o", "x", "--state", longPath, "http://h/x"}, "the state file path is too long"},
        {{"-o", "x", "-T", longPath.substr(0, 4090)}, "the torrent path is too long"},
    };
    for (const BadCase& bad : cases) {
        std::string joined;
        for (const auto& argument : bad.arguments) joined += "[" + argument.substr(0, 40) + "] ";
        SCOPED_TRACE(joined);
        const CommandLine parsed = Parse(bad.arguments);
        const auto* error = std::get_if<UsageError>(&parsed);
        ASSERT_NE(error, nullptr);
        EXPECT_NE(error->message.find(bad.messagePart), std::string::npos) << error->message;
    }
}

struct ProxyCase {
    std::string text;
    int32_t kind;
    std::string host;
    int32_t port;
    std::string userName;
    std::string password;
    bool remoteResolve;
};

TEST(ProxyUrlTest, EachSchemeWithAndWithoutCredentials) {
    const std::vector<ProxyCase> cases = {
        {"http://10.0.0.1:3128", kProxyKindHttp, "10.0.0.1", 3128, "", "", false},
        {"HTTP://proxy.example:8080/", kProxyKindHttp, "proxy.example", 8080, "", "", false},
        {"http://alice:s3cret@10.0.0.1:3128", kProxyKindHttp, "10.0.0.1", 3128, "alice", "s3cret", false},
        {"http://alice@10.0.0.1:3128", kProxyKindHttp, "10.0.0.1", 3128, "alice", "", false},
        {"http://al%40ice:p%3As%25s@h:1", kProxyKindHttp, "h", 1, "al@ice", "p:s%s", false},
        {"http://alice:p@ss@h:1", kProxyKindHttp, "h", 1, "alice", "p@ss", false},
        {"http://alice::@h:1", kProxyKindHttp, "h", 1, "alice", ":", false},
        {"socks4://127.0.0.1:1080", kProxyKindSocks4, "127.0.0.1", 1080, "", "", false},
        {"socks4a://127.0.0.1:1080", kProxyKindSocks4a, "127.0.0.1", 1080, "", "", true},
        {"socks5://127.0.0.1:1080", kProxyKindSocks5, "127.0.0.1", 1080, "", "", false},
        {"socks5://bob:pw@127.0.0.1:1080", kProxyKindSocks5, "127.0.0.1", 1080, "bob", "pw", false},
        {"socks5h://bob:pw@localhost:65535", kProxyKindSocks5, "localhost", 65535, "bob", "pw", true},
    };
    for (const ProxyCase& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = ParseProxyUrl(c.text);
        ASSERT_TRUE(std::holds_alternative<ProxyOption>(parsed)) << std::get<UsageError>(parsed).message;
        const ProxyOption& proxy = std::get<ProxyOption>(parsed);
        EXPECT_EQ(proxy.kind, c.kind);
        EXPECT_EQ(proxy.host, c.host);
        EXPECT_EQ(proxy.port, c.port);
        EXPECT_EQ(proxy.userName, c.userName);
        EXPECT_EQ(proxy.password, c.password);
        EXPECT_EQ(proxy.remoteResolve, c.remoteResolve);
    }
}

TEST(ProxyUrlTest, MalformedProxiesAreRefusedWithAReason) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"10.0.0.1:3128", "expected scheme://host:port"},
        {"https://10.0.0.1:3128", "the scheme is not"},
        {"socks6://10.0.0.1:1080", "the scheme is not"},
        {"http://10.0.0.1", "the port is missing"},
        {"http://10.0.0.1:", "the port is not a number"},
        {"http://10.0.0.1:0", "the port is not a number"},
        {"http://10.0.0.1:70000", "the port is not a number"},
        {"http://10.0.0.1:80x", "the port is not a number"},
        {"http://:3128", "the host must be"},
        {"http://[::1]:3128", "the host must be"},
        {"http://pro xy:3128", "the host must be"},
        {"http://:pw@10.0.0.1:3128", "the user name is empty"},
        {"http://a%zz:pw@10.0.0.1:3128", "bad %-escape"},
        {"http://a:pw%4@10.0.0.1:3128", "bad %-escape"},
        {"socks4://u@10.0.0.1:1080", "SOCKS4 proxies take no user name or password"},
        {"socks4a://u:p@10.0.0.1:1080", "SOCKS4 proxies take no user name or password"},
        {"socks5://" + std::string(256, 'u') + ":p@10.0.0.1:1080", "at most 255 bytes"},
    };
    for (const auto& [text, reason] : cases) {
        SCOPED_TRACE(text);
        const auto parsed = ParseProxyUrl(text);
        const auto* error = std::get_if<UsageError>(&parsed);
        ASSERT_NE(error, nullptr);
        EXPECT_NE(error->message.find(reason), std::string::npos) << error->message;
        EXPECT_EQ(error->message.find("--proxy: "), 0u) << error->message;
    }
}

}  // namespace
}  // namespace veldmoor
