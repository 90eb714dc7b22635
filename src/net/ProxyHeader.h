#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The PROXY protocol header a TCP balancer sends before the client's own
// bytes, in its text form (version 1) or its binary form (version 2): it
// names the address the client connected from. Every byte is hostile input:
// the parser looks at no byte beyond those given, and reads any doubt as a
// header to refuse; a client's header must name a TCP client by an IPv4 or
// IPv6 address. The extensions a version 2 header may carry are skipped.
struct TProxyHeader {
    enum class TStatus {
        Incomplete, // a valid beginning: more bytes may complete it
        Invalid,    // not a header, or one that is refused; Error says why
        Local,      // the balancer's own connection (a health check): no client behind it
        Proxied,    // a client's connection: Source and Destination hold its addresses
    };
    TStatus Status = TStatus::Incomplete;
    // Bytes the header takes (Local and Proxied); the client's bytes follow.
    size_t Length = 0;
    std::string Source;      // the client's address as text (IPv4 dotted, IPv6 canonical)
    std::string Destination; // the address the client connected to
    std::string Error;
};

// The longest header taken: a version 1 line is at most 107 bytes; a version
// 2 header may carry extensions up to this length in all, and is refused beyond.
constexpr size_t ZEL_MAX_PROXY_HEADER = 16 + 2048;

// Parses the header at the start of bytes.
TProxyHeader ParseProxyHeader(std::string_view bytes);

// How many of the bytes next, which follow have, belong to the header that
// have begins (at least one while have is incomplete and next is not empty),
// so that a reader takes the header and never a byte of the client's.
size_t ProxyHeaderTake(std::string_view have, std::string_view next);

// Whether bytes begin like a PROXY header of either version (as far as they go).
bool LooksLikeProxyHeader(std::string_view bytes);
