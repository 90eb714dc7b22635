/*
 * Parses the PROXY protocol header that can come before a TCP stream, in its text form (version 1)
 * or its binary form (version 2). It reports the header as incomplete, invalid, local, or naming a
 * proxied client, with the addresses in canonical text. ParseProxyHeader dispatches on the first
 * byte and is meant to be called again as more bytes arrive. ProxyHeaderTake says how many bytes
 * to take from the next chunk so that no byte past the header is consumed. LooksLikeProxyHeader
 * only tests the prefix.
 */
#include "net/ProxyHeader.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr std::string_view kV1Prefix = "PROXY ";
// A version 1 line that has no CR LF within this many bytes is refused.
constexpr size_t kV1MaxLine = 107; // with its CR LF
constexpr std::string_view kV2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};
// The signature, the version/command byte, the family/transport byte and two length bytes.
constexpr size_t kV2Fixed = 16;
// The fewest bytes any header can have, so taking this many first never reaches past a header.
constexpr size_t kShortest = 15; // "PROXY UNKNOWN\r\n"; a version 2 header is longer

bool StartsAs(std::string_view bytes, std::string_view prefix) {
    // Compares only as many bytes as both have, so a short beginning counts as a match: "PRO"
    // starts as "PROXY ".
    const size_t n = std::min(bytes.size(), prefix.size());
    return bytes.substr(0, n) == prefix.substr(0, n);
}

TProxyHeader Refused(std::string error) {
    TProxyHeader header;
    header.Status = TProxyHeader::TStatus::Invalid;
    header.Error = std::move(error);
    return header;
}

// An address in its canonical text; empty for anything inet_pton refuses.
std::string AddressText(int family, std::string_view text) {
    // 45 is INET6_ADDRSTRLEN less its NUL, the longest text form; longer text is refused before it
    // is copied.
    if (text.empty() || text.size() > 45)
        return {};
    const std::string copy(text);
    unsigned char binary[16];
    if (::inet_pton(family, copy.c_str(), binary) != 1)
        return {};
    // The round trip through binary gives one spelling for each address, e.g. "2001:DB8::0001"
    // becomes "2001:db8::1".
    char canonical[INET6_ADDRSTRLEN];
    if (!::inet_ntop(family, binary, canonical, sizeof canonical))
        return {};
    return canonical;
}

std::string AddressText(int family, const unsigned char* binary) {
    char canonical[INET6_ADDRSTRLEN];
    return ::inet_ntop(family, binary, canonical, sizeof canonical) ? canonical : std::string();
}

bool IsPort(std::string_view text) {
    // Leading zeros are refused ("080"), but "0" alone passes; five digits at most keep stoi in
    // range, and the bound then rejects "65536".
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0'))
        return false;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    return std::stoi(std::string(text)) <= 65535;
}

// Splits at every single space and keeps empty words, so "TCP4  a" gives {"TCP4", "", "a"} and the
// empty word then fails the address check.
std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> words;
    size_t start = 0;
    while (start <= line.size()) {
        const size_t space = line.find(' ', start);
        const size_t end = space == std::string_view::npos ? line.size() : space;
        words.push_back(line.substr(start, end - start));
        if (space == std::string_view::npos)
            break;
        start = space + 1;
    }
    return words;
}

// "PROXY TCP4 <source> <destination> <source port> <destination port>\r\n",
// single spaces; "PROXY UNKNOWN ...\r\n" carries no client.
TProxyHeader ParseVersion1(std::string_view bytes) {
    // end is the index of the CR, searched for only within the first kV1MaxLine bytes.
    const size_t end = bytes.substr(0, kV1MaxLine).find("\r\n");
    // Checks the bytes up to the CR, or all that have arrived so far, so a bad byte is refused
    // before the line is complete.
    for (size_t i = 0; i < std::min(bytes.size(), end == std::string_view::npos ? kV1MaxLine : end); ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        // A CR as the last byte received is allowed, since its LF may still come.
        if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] != '\n')
            return Refused("PROXY header line broken by a lone CR");
        if (c != '\r' && (c < 0x20 || c > 0x7e))
            return Refused("PROXY header line holds a control or non-ASCII byte");
    }
    if (end == std::string_view::npos) {
        if (bytes.size() >= kV1MaxLine)
            return Refused("PROXY header line longer than " + std::to_string(kV1MaxLine) + " bytes");
        // No line end yet and still under the limit, so the header is incomplete.
        return {};
    }
    // The words after "PROXY "; words[0] always exists because Words returns at least one item.
    const std::vector<std::string_view> words = Words(bytes.substr(kV1Prefix.size(), end - kV1Prefix.size()));
    TProxyHeader header;
    // Counts the CR LF, so the stream's own data starts at bytes[Length]; "PROXY UNKNOWN\r\n"
    // gives 15.
    header.Length = end + 2;
    // Anything after UNKNOWN is ignored.
    if (words[0] == "UNKNOWN") {
        header.Status = TProxyHeader::TStatus::Local;
        return header;
    }
    if ((words[0] != "TCP4" && words[0] != "TCP6") || words.size() != 5)
        return Refused("PROXY header line is not \"TCP4\" or \"TCP6\" with two addresses and two ports");
    const int family = words[0] == "TCP4" ? AF_INET : AF_INET6;
    header.Source = AddressText(family, words[1]);
    header.Destination = AddressText(family, words[2]);
    if (header.Source.empty() || header.Destination.empty() || !IsPort(words[3]) || !IsPort(words[4]))
        return Refused("PROXY header line names a bad address or port");
    header.Status = TProxyHeader::TStatus::Proxied;
    return header;
}

// The 12-byte signature, version and command, family and transport, the
// length of what follows, the addresses and ports, then extensions.
TProxyHeader ParseVersion2(std::string_view bytes) {
    if (bytes.size() < kV2Fixed)
        return {};
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    // The high four bits are the version and the low four the command: 0x21 is version 2, command
    // 1.
    const unsigned version = byte(12) >> 4;
    const unsigned command = byte(12) & 0x0f;
    if (version != 2)
        return Refused("PROXY header of version " + std::to_string(version));
    if (command > 1)
        return Refused("PROXY header with command " + std::to_string(command));
    // A big-endian count of the bytes after the fixed 16.
    const size_t length = (size_t(byte(14)) << 8) | byte(15);
    // Checked before waiting for the rest, so an oversized header is refused without being
    // buffered.
    if (kV2Fixed + length > ZEL_MAX_PROXY_HEADER)
        return Refused("PROXY header of " + std::to_string(kV2Fixed + length) + " bytes");
    if (bytes.size() < kV2Fixed + length)
        return {};
    TProxyHeader header;
    header.Length = kV2Fixed + length;
    // Command 0 is a local connection, and its address block is skipped only through Length.
    if (command == 0) {
        header.Status = TProxyHeader::TStatus::Local;
        return header;
    }
    const auto* addresses = reinterpret_cast<const unsigned char*>(bytes.data()) + kV2Fixed;
    switch (byte(13)) {
    case 0x11: // TCP over IPv4
        // Two 4-byte addresses and two 2-byte ports make 12.
        if (length < 12)
            return Refused("PROXY header too short for its IPv4 addresses");
        header.Source = AddressText(AF_INET, addresses);
        header.Destination = AddressText(AF_INET, addresses + 4);
        break;
    case 0x21: // TCP over IPv6
        // 16 + 16 + 2 + 2 = 36.
        if (length < 36)
            return Refused("PROXY header too short for its IPv6 addresses");
        header.Source = AddressText(AF_INET6, addresses);
        header.Destination = AddressText(AF_INET6, addresses + 16);
        break;
    default:
        // Unspecified, datagram or local-socket clients: no TCP client to name.
        return Refused("PROXY header names no TCP client (family and transport " + std::to_string(byte(13)) +
                       ")");
    }
    if (header.Source.empty() || header.Destination.empty())
        return Refused("PROXY header names a bad address");
    header.Status = TProxyHeader::TStatus::Proxied;
    return header;
}

} // namespace

TProxyHeader ParseProxyHeader(std::string_view bytes) {
    if (bytes.empty())
        return {};
    // An empty input is incomplete; a first byte 'P' means version 1, and anything else must start
    // the version 2 signature.
    if (bytes[0] == 'P') {
        if (!StartsAs(bytes, kV1Prefix))
            return Refused("no PROXY protocol header");
        // A matching start shorter than "PROXY " is still incomplete.
        return bytes.size() < kV1Prefix.size() ? TProxyHeader() : ParseVersion1(bytes);
    }
    if (!StartsAs(bytes, kV2Signature))
        return Refused("no PROXY protocol header");
    return ParseVersion2(bytes);
}

size_t ProxyHeaderTake(std::string_view have, std::string_view next) {
    // Returns 0 when there are no new bytes or when have already parses as complete or invalid.
    if (next.empty() || ParseProxyHeader(have).Status != TProxyHeader::TStatus::Incomplete)
        return 0;
    if (have.empty())
        return std::min(next.size(), kShortest);
    if (have[0] == 'P') {
        // Up to the line's end, never past the longest line.
        const size_t room = kV1MaxLine > have.size() ? kV1MaxLine - have.size() : 1;
        const size_t lineFeed = next.find('\n');
        // Takes up to and including the LF only; e.g. with have "PROXY TCP4 " and next holding the
        // rest of the line plus data, the data stays in next.
        return std::min({next.size(), room, lineFeed == std::string_view::npos ? next.size() : lineFeed + 1});
    }
    // The fixed part comes first, since the length is only known from bytes 14 and 15.
    if (have.size() < kV2Fixed)
        return std::min(next.size(), kV2Fixed - have.size());
    const size_t length =
        (size_t(static_cast<unsigned char>(have[14])) << 8) | static_cast<unsigned char>(have[15]);
    // Exactly the rest of the declared length; have.size() is below that total, because a complete
    // header would not be Incomplete.
    return std::min(next.size(), kV2Fixed + length - have.size());
}

bool LooksLikeProxyHeader(std::string_view bytes) {
    // Only a prefix test with no checking: a single 'P' or '\r' already looks like a header.
    return !bytes.empty() && (StartsAs(bytes, kV1Prefix) || StartsAs(bytes, kV2Signature));
}
