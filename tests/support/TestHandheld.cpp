/*
 * Test-side client for the handheld protocol, plus a port picker for servers under test. Frames
 * are a 17-byte header ("ZW", a Y/N out-of-band flag, a 9-byte NUL-padded type, a five-digit
 * payload length) followed by a payload of fixed-width NUL-padded fields or tagged items. The
 * payload builders and ParseDataRows produce and decode those payloads, and TTestHandheld sends
 * and reads whole frames over loopback TCP. Once a PCHELO frame carrying a key is read, every
 * later byte in both directions is XORed with that key, with separate send and receive positions.
 */
#include "support/TestHandheld.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// 2 + 1 + 9 + 5 bytes, matching BuildFrame and ReadFrame.
constexpr size_t HEADER_SIZE = 17;
// The key's place in a PCHELO payload; a payload shorter than 591 bytes (391 + 200) starts no
// scrambling.
constexpr size_t KEY_OFFSET = 391;
constexpr size_t KEY_SIZE = 200;

// The lowest port the kernel hands out for outgoing connections.
int EphemeralPortsStart() {
    // The first number in the file; 32768 if it cannot be read.
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    return range >> low ? low : 32768;
}

// Binds a probe to port (0: one the kernel picks) on every interface and
// lets it go; the port it got, or 0 when that port is taken anywhere.
int ProbeEveryInterface(int port) {
    // If socket fails, bind on -1 fails too and the probe reports 0. getsockname reads back the
    // real port when 0 asked the kernel to pick. Binding on INADDR_ANY fails when the port is in
    // use on any interface.
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t length = sizeof address;
    const bool bound = ::bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(probe);
    return bound ? ntohs(address.sin_port) : 0;
}

} // namespace

// Taken below the ephemeral range and free on every interface: a port the
// kernel gave to a probe may go to any outgoing connection of a test running
// beside this one (to the database, to another server) before the server
// binds it, and one in use on another interface keeps a later move to
// 0.0.0.0 from binding it. With no room below that range, the kernel picks.
int FreeLoopbackPort() {
    // With a range starting at 32768, candidates come from 20768 to 32767. If the range starts
    // below 2024, fewer than 1000 ports remain above 1024 and the kernel picks instead. The
    // generator is seeded once per process with random_device XORed with the pid, so parallel
    // programs draw different ports; after 200 taken candidates it also falls back to the kernel.
    const int end = EphemeralPortsStart();
    const int begin = std::max(1024, end - 12000);
    if (end - begin >= 1000) {
        static std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
        std::uniform_int_distribution<int> port(begin, end - 1);
        for (int attempt = 0; attempt < 200; ++attempt) {
            const int candidate = port(pick);
            if (ProbeEveryInterface(candidate) == candidate)
                return candidate;
        }
    }
    return ProbeEveryInterface(0);
}

// Reads a fixed-width field and cuts it at the first NUL; substr clips a field that runs past the
// payload, and an offset at or past the end gives an empty string.
std::string THandheldFrame::Text(size_t offset, size_t width) const {
    if (offset >= Payload.size())
        return {};
    const std::string field = Payload.substr(offset, width);
    return field.substr(0, field.find('\0'));
}

// Truncates or NUL-pads to exactly width bytes: ("abc", 5) gives "abc" and two NULs.
std::string FixedField(const std::string& text, size_t width) {
    std::string field = text.substr(0, width);
    field.resize(width, '\0');
    return field;
}

// Type "PDAHELO" with a 60-byte payload gives "ZWN", "PDAHELO" plus two NULs, "00060", then the
// payload.
std::string BuildFrame(const std::string& type, const std::string& payload, bool outOfBand) {
    char length[8];
    std::snprintf(length, sizeof length, "%05zu", payload.size());
    return "ZW" + std::string(outOfBand ? "Y" : "N") + FixedField(type, 9) + length + payload;
}

// 30 + 30 = 60 bytes.
std::string HelloPayload(const std::string& version, const std::string& software) {
    return FixedField(version, 30) + FixedField(software, 30);
}

// 40 + 40 + 40 + 60 + 60 = 240 bytes; the second field carries the fixed text "unused".
std::string LoginPayload(const std::string& user, const std::string& serial, const std::string& model,
                         const std::string& os) {
    return FixedField(user, 40) + FixedField("unused", 40) + FixedField(serial, 40) + FixedField(model, 60) +
           FixedField(os, 60);
}

// 165 bytes; the number comes first although it is not the first argument.
std::string SessionPayload(const std::string& number, const std::string& name, const std::string& plugin,
                           const std::string& pluginVersion) {
    return FixedField(number, 5) + FixedField(plugin, 20) + FixedField(pluginVersion, 20) +
           FixedField("unused", 20) + FixedField(name, 100);
}

// Two type characters (%.2s takes at most two), a three-digit field, an eight-digit value length,
// then the value: ("WF", 7, "abc") gives "WF00700000003abc".
std::string WhereItem(const std::string& type, int field, const std::string& value) {
    char head[16];
    std::snprintf(head, sizeof head, "%.2s%03d%08zu", type.c_str(), field, value.size());
    return head + value;
}

namespace {
// Field 0 is tagged WK, every other field WF.
std::string WhereItems(const std::vector<std::pair<int, std::string>>& values) {
    std::string items;
    for (const auto& [field, value] : values)
        items += WhereItem(field == 0 ? "WK" : "WF", field, value);
    return items;
}
} // namespace

// Sixteen digits of row window, one SFnnn per selected field, then the items: (1, 50, {2}, {{0,
// "x"}}) gives "0000000100000050SF002WK00000000001x".
std::string SelectPayload(int startRow, int endRow, const std::vector<int>& selectFields,
                          const std::vector<std::pair<int, std::string>>& where) {
    char window[32];
    std::snprintf(window, sizeof window, "%08d%08d", startRow, endRow);
    std::string payload = window;
    for (int field : selectFields) {
        char item[16];
        std::snprintf(item, sizeof item, "SF%03d", field);
        payload += item;
    }
    return payload + WhereItems(where);
}

std::string PostPayload(const std::vector<std::pair<int, std::string>>& values) {
    return WhereItems(values);
}

// RD with an eight-digit number starts or reopens a row; RK and RF items add their values to the
// current row in order, their field numbers read but not kept. Any other tag, an item before the
// first RD, a non-numeric number or a value running past the end gives nullopt; an empty payload
// gives an empty map.
std::optional<std::map<int, std::vector<std::string>>> ParseDataRows(const std::string& payload) {
    std::map<int, std::vector<std::string>> rows;
    std::vector<std::string>* row = nullptr;
    size_t at = 0;
    // strtol must use up the whole text, so "0000001x" fails while leading spaces or a sign still
    // pass.
    auto number = [&](size_t width) -> std::optional<long> {
        if (at + width > payload.size())
            return std::nullopt;
        const std::string text = payload.substr(at, width);
        at += width;
        char* end = nullptr;
        const long value = std::strtol(text.c_str(), &end, 10);
        return *end == '\0' ? std::optional<long>(value) : std::nullopt;
    };
    while (at < payload.size()) {
        // Near the end this can be one byte, which matches no tag and gives nullopt.
        const std::string tag = payload.substr(at, 2);
        at += 2;
        if (tag == "RD") {
            const auto rowNumber = number(8);
            if (!rowNumber)
                return std::nullopt;
            row = &rows[int(*rowNumber)];
        } else if ((tag == "RK" || tag == "RF") && row) {
            const auto field = number(3);
            const auto length = number(8);
            if (!field || !length || at + size_t(*length) > payload.size())
                return std::nullopt;
            row->push_back(payload.substr(at, size_t(*length)));
            at += size_t(*length);
        } else {
            return std::nullopt;
        }
    }
    return rows;
}

TTestHandheld::~TTestHandheld() {
    Close();
}

// Closes any earlier socket first. Both timeouts make blocked reads and writes give up, so
// ReadFrame returns short instead of hanging. TCP_NODELAY sends small frames at once; the receive
// buffer is set before connecting. A non-empty BindAddress fixes the local source address, with
// the port left to the kernel.
bool TTestHandheld::Connect(int port, int timeoutMs, int receiveBuffer) {
    Close();
    m_handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_handle < 0)
        return false;
    // 2500 ms gives {2, 500000}.
    timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(m_handle, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(m_handle, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    const int noDelay = 1;
    ::setsockopt(m_handle, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    if (receiveBuffer > 0)
        ::setsockopt(m_handle, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (!BindAddress.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (::inet_pton(AF_INET, BindAddress.c_str(), &local.sin_addr) != 1 ||
            ::bind(m_handle, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            Close();
            return false;
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m_handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        Close();
        return false;
    }
    // A new connection starts unscrambled until the next PCHELO frame.
    Scrambling = false;
    Key.clear();
    SendPos = RecvPos = 0;
    return true;
}

void TTestHandheld::Close() {
    if (m_handle >= 0)
        ::close(m_handle);
    m_handle = -1;
}

void TTestHandheld::Reset() {
    if (m_handle < 0)
        return;
    // Lingering on with a zero timeout makes close send a reset instead of an orderly FIN.
    const linger abort{1, 0};
    ::setsockopt(m_handle, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    Close();
}

void TTestHandheld::HalfClose() {
    if (m_handle >= 0)
        ::shutdown(m_handle, SHUT_WR);
}

bool TTestHandheld::SendBytes(const std::string& bytes) {
    // Scrambles a copy, so the caller's bytes are unchanged; each byte is XORed with the key byte
    // at SendPos, wrapping at the key's end. MSG_NOSIGNAL stops a closed peer from raising
    // SIGPIPE, EINTR is retried, and zero or an error returns false.
    std::string wire = bytes;
    if (Scrambling)
        for (char& c : wire) {
            c = static_cast<char>(static_cast<uint8_t>(c) ^ Key[SendPos]);
            SendPos = (SendPos + 1) % Key.size();
        }
    size_t done = 0;
    while (done < wire.size()) {
        const ssize_t sent = ::send(m_handle, wire.data() + done, wire.size() - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        done += static_cast<size_t>(sent);
    }
    return true;
}

bool TTestHandheld::SendFrame(const std::string& type, const std::string& payload) {
    return SendBytes(BuildFrame(type, payload));
}

// Stops early at end of stream, on error or at the receive timeout, returning fewer bytes. Only
// bytes actually received are unscrambled, so RecvPos stays in step with the stream.
std::string TTestHandheld::ReadBytes(size_t n) {
    std::string bytes(n, '\0');
    size_t done = 0;
    while (done < n) {
        const ssize_t received = ::recv(m_handle, bytes.data() + done, n - done, 0);
        if (received < 0 && errno == EINTR)
            continue;
        if (received <= 0)
            break;
        done += static_cast<size_t>(received);
    }
    bytes.resize(done);
    if (Scrambling)
        for (char& c : bytes) {
            c = static_cast<char>(static_cast<uint8_t>(c) ^ Key[RecvPos]);
            RecvPos = (RecvPos + 1) % Key.size();
        }
    return bytes;
}

THandheldFrame TTestHandheld::ReadFrame() {
    THandheldFrame frame;
    const std::string header = ReadBytes(HEADER_SIZE);
    // A short header returns the frame as default-constructed, with nothing filled in.
    if (header.size() != HEADER_SIZE)
        return frame;
    frame.HeaderId = header.substr(0, 2);
    frame.OutOfBand = header[2] == 'Y';
    frame.Type = header.substr(3, 9).substr(0, header.substr(3, 9).find('\0'));
    // std::stoul throws if the length field does not start with digits.
    const size_t length = std::stoul(header.substr(12, 5));
    frame.Payload = ReadBytes(length);
    frame.Received = frame.Payload.size() == length;
    // The key arrives in the clear; every byte after this frame is scrambled.
    if (frame.Received && frame.Type == "PCHELO" && !Scrambling && length >= KEY_OFFSET + KEY_SIZE) {
        // Both positions restart at 0, so the first scrambled byte in each direction uses key byte
        // 0.
        const std::string key = frame.Payload.substr(KEY_OFFSET, KEY_SIZE);
        Key.assign(key.begin(), key.end());
        Scrambling = true;
        SendPos = RecvPos = 0;
    }
    return frame;
}

// Discards incoming data until the peer closes: true for an orderly close or a reset, false for
// any other error, including the receive timeout.
bool TTestHandheld::WaitClosed() {
    char scratch[4096];
    for (;;) {
        const ssize_t received = ::recv(m_handle, scratch, sizeof scratch, 0);
        if (received < 0 && errno == EINTR)
            continue;
        if (received == 0)
            return true;
        if (received < 0)
            return errno == ECONNRESET;
    }
}

// The send result is not checked; callers judge the exchange by the returned frame.
THandheldFrame TTestHandheld::Hello() {
    SendFrame("PDAHELO", HelloPayload());
    return ReadFrame();
}

THandheldFrame TTestHandheld::Login(const std::string& user, const std::string& serial) {
    SendFrame("PDALOGIN", LoginPayload(user, serial));
    return ReadFrame();
}

THandheldFrame TTestHandheld::SelectSession(int number, const std::string& name) {
    SendFrame("PDASSEL", SessionPayload(std::to_string(number), name));
    return ReadFrame();
}
