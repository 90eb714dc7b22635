/*
 * Checks the PROXY protocol header reader in three ways. A table of text and binary headers is
 * parsed whole, and each case's status, length and addresses are compared. A stream is fed piece
 * by piece through ProxyHeaderTake to show the reader stops at the header's end. A header's first
 * bytes are checked to tell it from a handheld's frame.
 */
#include <gtest/gtest.h>

#include <string>

#include "net/ProxyHeader.h"

namespace {

using TStatus = TProxyHeader::TStatus;

// A version 2 header: signature, version 2 with the command, family and
// transport, the length of the rest, then the rest.
std::string Version2(unsigned command, unsigned family, const std::string& rest) {
    // The length argument is needed because the signature holds a NUL byte, where the plain
    // constructor would stop.
    std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
    header += char(0x20 | command);
    header += char(family);
    // The length of the rest goes high byte first: a 12-byte rest gives 0x00 then 0x0c, and the
    // whole header is 16 + 12 = 28 bytes, the length the "v2 IPv4" case expects.
    header += char(rest.size() >> 8);
    header += char(rest.size() & 0xff);
    return header + rest;
}

// Source and destination addresses, then the 4 bytes of the two ports: 12 bytes, the size a v2
// header gives a TCP over IPv4 client.
const std::string kIPv4Rest("\xc0\xa8\x0a\x07" // 192.168.10.7
                            "\x7f\x00\x00\x01" // 127.0.0.1
                            "\x30\x39\x11\x32",
                            12);

// Only Name, Bytes and Status must be given: the defaults of 0 and "" are what the loop expects of
// Incomplete and Invalid results.
struct TCase {
    const char* Name;
    std::string Bytes;
    TStatus Status;
    size_t Length = 0;
    const char* Source = "";
    const char* Destination = "";
};

TEST(ProxyHeaderTest, HeadersAreReadOrRefusedAsTheirBytesSay) {
    // A 16-byte source, a 16-byte destination and 4 bytes of ports make 36 bytes, so the "v2 IPv6"
    // header is 16 + 36 = 52 bytes.
    const std::string ipv6Rest = std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + '\x01' +
                                 std::string(15, '\0') + '\x01' + std::string("\x04\xd2\x11\x32", 4);
    // Trailing bytes after a header, as in the "ZW" cases, are not counted in Length. An extension
    // after the addresses is counted: 12 + 5 = 17 gives 33.
    const TCase cases[] = {
        {"v1 IPv4", "PROXY TCP4 192.168.10.7 127.0.0.1 12345 4402\r\nZW", TStatus::Proxied, 46,
         "192.168.10.7", "127.0.0.1"},
        {"v1 IPv6", "PROXY TCP6 2001:db8::1 ::1 1 4402\r\n", TStatus::Proxied, 35, "2001:db8::1", "::1"},
        {"v1 unknown is the balancer's own", "PROXY UNKNOWN\r\n", TStatus::Local, 15},
        {"v1 without its line end yet", "PROXY TCP4 192.168.10.7 127.0.0.1 12345 4", TStatus::Incomplete},
        {"v1 prefix only", "PRO", TStatus::Incomplete},
        {"v1 misspelt", "PROXX TCP4", TStatus::Invalid},
        {"v1 unknown protocol", "PROXY UDP4 1.2.3.4 1.2.3.4 1 2\r\n", TStatus::Invalid},
        {"v1 address with a leading zero", "PROXY TCP4 01.2.3.4 1.2.3.4 1 2\r\n", TStatus::Invalid},
        {"v1 IPv6 address as TCP4", "PROXY TCP4 ::1 ::1 1 2\r\n", TStatus::Invalid},
        {"v1 port too large", "PROXY TCP4 1.2.3.4 1.2.3.4 65536 2\r\n", TStatus::Invalid},
        {"v1 port with a leading zero", "PROXY TCP4 1.2.3.4 1.2.3.4 01 2\r\n", TStatus::Invalid},
        {"v1 two spaces", "PROXY TCP4  1.2.3.4 1.2.3.4 1 2\r\n", TStatus::Invalid},
        {"v1 a word too many", "PROXY TCP4 1.2.3.4 1.2.3.4 1 2 3\r\n", TStatus::Invalid},
        {"v1 lone CR", "PROXY TCP4 1.2.3.4\r1.2.3.4 1 2\r\n", TStatus::Invalid},
        {"v1 control byte", std::string("PROXY TCP4 1.2.3.4\0 1.2.3.4 1 2\r\n", 33), TStatus::Invalid},
        {"v1 line too long", "PROXY UNKNOWN " + std::string(100, 'x'), TStatus::Invalid},
        {"v2 IPv4", Version2(1, 0x11, kIPv4Rest) + "ZW", TStatus::Proxied, 28, "192.168.10.7", "127.0.0.1"},
        {"v2 IPv4 with an extension", Version2(1, 0x11, kIPv4Rest + std::string("\x05\x00\x02id", 5)),
         TStatus::Proxied, 33, "192.168.10.7", "127.0.0.1"},
        {"v2 IPv6", Version2(1, 0x21, ipv6Rest), TStatus::Proxied, 52, "2001:db8::1", "::1"},
        {"v2 local (a health check)", Version2(0, 0x00, ""), TStatus::Local, 16},
        {"v2 local with addresses", Version2(0, 0x11, kIPv4Rest), TStatus::Local, 28},
        {"v2 waiting for its addresses", Version2(1, 0x11, kIPv4Rest).substr(0, 20), TStatus::Incomplete},
        {"v2 signature only", std::string("\r\n\r\n\0\r\nQUIT\n", 12), TStatus::Incomplete},
        {"v2 bad signature", std::string("\r\n\r\n\0\r\nQUIT\r", 12), TStatus::Invalid},
        {"v2 version 1 in the binary form", Version2(1, 0x11, kIPv4Rest).replace(12, 1, "\x11"),
         TStatus::Invalid},
        {"v2 unknown command", Version2(2, 0x11, kIPv4Rest), TStatus::Invalid},
        {"v2 proxied without a family", Version2(1, 0x00, ""), TStatus::Invalid},
        {"v2 datagram client", Version2(1, 0x12, kIPv4Rest), TStatus::Invalid},
        {"v2 local-socket client", Version2(1, 0x31, std::string(216, 'a')), TStatus::Invalid},
        {"v2 addresses cut short", Version2(1, 0x11, kIPv4Rest.substr(0, 8)), TStatus::Invalid},
        {"v2 too long", Version2(1, 0x11, std::string(ZEL_MAX_PROXY_HEADER, 'a')), TStatus::Invalid},
        {"a handheld's frame", "ZWNPDAHELO  00060", TStatus::Invalid},
        {"nothing yet", "", TStatus::Incomplete},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TProxyHeader header = ParseProxyHeader(c.Bytes);
        // The parser's error text is streamed so a wrong status shows why it was given.
        EXPECT_EQ(header.Status, c.Status) << header.Error;
        if (c.Status == TStatus::Invalid) {
            EXPECT_FALSE(header.Error.empty());
        }
        // Length is compared only when a header was accepted. Addresses are compared for every
        // case, so a non-proxied result must leave them empty.
        if (c.Status == TStatus::Proxied || c.Status == TStatus::Local) {
            EXPECT_EQ(header.Length, c.Length);
        }
        EXPECT_EQ(header.Source, c.Source);
        EXPECT_EQ(header.Destination, c.Destination);
    }
}

// Read in pieces of every size as a connection reads it: the header is
// taken whole and not one byte of the handheld's after it.
TEST(ProxyHeaderTest, AReaderTakesTheHeaderAndNoByteOfTheClient) {
    for (const std::string& header :
         {std::string("PROXY TCP4 10.1.2.3 10.0.0.1 5000 4402\r\n"), std::string("PROXY UNKNOWN\r\n"),
          Version2(1, 0x11, kIPv4Rest), Version2(0, 0x00, "")}) {
        const std::string stream = header + "ZWNPDAHELO  00060";
        for (size_t piece = 1; piece <= stream.size(); ++piece) {
            SCOPED_TRACE(header.substr(0, 5) + " in pieces of " + std::to_string(piece));
            std::string have;
            size_t at = 0;
            while (at < stream.size()) {
                // ProxyHeaderTake is given the bytes read so far and the next piece, and returns
                // how many of that piece belong to the header. A return of 0 means the header is
                // done and the rest is the client's.
                const size_t taken = ProxyHeaderTake(have, std::string_view(stream).substr(at, piece));
                if (taken == 0)
                    break;
                have += stream.substr(at, taken);
                at += taken;
            }
            // With pieces of every size from 1 byte to the whole stream, the bytes taken must be
            // exactly the header and parse as complete.
            EXPECT_EQ(have, header);
            EXPECT_NE(ParseProxyHeader(have).Status, TStatus::Incomplete);
        }
    }
}

TEST(ProxyHeaderTest, TheBeginningOfAHeaderIsKnownFromAHandheldsFrame) {
    EXPECT_TRUE(LooksLikeProxyHeader("PROXY TCP4 1.2.3.4 1.2.3.4 1 2\r\nZWN"));
    // The 12-byte signature with a version 2 byte and one more byte is enough to be recognised,
    // with no length or addresses yet.
    EXPECT_TRUE(LooksLikeProxyHeader(std::string("\r\n\r\n\0\r\nQUIT\n!\x11", 14)));
    EXPECT_FALSE(LooksLikeProxyHeader("ZWNPDAHELO  00060"));
    // An empty buffer does not look like a header.
    EXPECT_FALSE(LooksLikeProxyHeader(""));
}

} // namespace
