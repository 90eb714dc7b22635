// The PROXY protocol header a balancer sends before a handheld's bytes, read
// as a connection reads it: in pieces of fuzzer-chosen sizes, each piece
// cut to what ProxyHeaderTake says belongs to the header. Whatever the
// bytes: a header that is read (a client's or the balancer's own) takes no
// more bytes than it was given, and the reader took exactly those bytes and
// not one of what follows; every shorter beginning of it reads as
// incomplete, and those bytes alone read the same; a client's addresses are
// addresses. The pieces never change the outcome.
//
// Input: the stream, then the last two bytes: the seed of the piece sizes.

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

#include "net/ProxyHeader.h"

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "proxy header: %s\n", what);
    std::abort();
}

bool IsAddress(const std::string& text) {
    unsigned char binary[16];
    return ::inet_pton(AF_INET, text.c_str(), binary) == 1 ||
           ::inet_pton(AF_INET6, text.c_str(), binary) == 1;
}

bool Same(const TProxyHeader& a, const TProxyHeader& b) {
    return a.Status == b.Status && a.Length == b.Length && a.Source == b.Source &&
           a.Destination == b.Destination;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const uint16_t seed = static_cast<uint16_t>(data[size - 2] | (data[size - 1] << 8));
    const std::string_view stream(reinterpret_cast<const char*>(data), size - 2);
    const TProxyHeader whole = ParseProxyHeader(stream);
    using TStatus = TProxyHeader::TStatus;

    if (whole.Status == TStatus::Local || whole.Status == TStatus::Proxied) {
        if (whole.Length == 0 || whole.Length > stream.size() || whole.Length > ZEL_MAX_PROXY_HEADER)
            Fail("header length outside the bytes given");
        if (!Same(ParseProxyHeader(stream.substr(0, whole.Length)), whole))
            Fail("the header's own bytes read otherwise");
        for (size_t k = 0; k < whole.Length; ++k)
            if (ParseProxyHeader(stream.substr(0, k)).Status != TStatus::Incomplete)
                Fail("a beginning of a header read as complete or refused");
    }
    if (whole.Status == TStatus::Proxied && (!IsAddress(whole.Source) || !IsAddress(whole.Destination)))
        Fail("a client's address that is no address");
    if (whole.Status == TStatus::Invalid && whole.Error.empty())
        Fail("a refusal without a reason");

    // The reader, in pieces.
    std::minstd_rand random(seed);
    std::string have;
    size_t at = 0;
    while (at < stream.size()) {
        const size_t piece = 1 + random() % 64;
        const size_t taken = ProxyHeaderTake(have, stream.substr(at, piece));
        if (taken == 0)
            break;
        if (taken > piece)
            Fail("took more than was there");
        have += stream.substr(at, taken);
        at += taken;
    }
    const TProxyHeader read = ParseProxyHeader(have);
    if (whole.Status == TStatus::Local || whole.Status == TStatus::Proxied) {
        if (have.size() != whole.Length || !Same(read, whole))
            Fail("the reader did not take exactly the header");
    } else if (whole.Status == TStatus::Invalid) {
        if (read.Status != TStatus::Invalid)
            Fail("the reader took a refused header for another");
    } else if (read.Status != TStatus::Incomplete || have.size() != stream.size()) {
        Fail("an incomplete header was not taken whole");
    }
    return 0;
}
