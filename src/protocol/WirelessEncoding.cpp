/*
 * Holds a key of random bytes and XORs traffic against it. Sending and receiving each keep their
 * own position in the key, so successive calls continue the key where the last one stopped. XORing
 * again from the same position restores the bytes. SetKeyLength sizes the key with zeros and
 * GenerateKey then fills it; Describe shows the key as hex for logs.
 */
#include "protocol/WirelessEncoding.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>

namespace {

// One generator is shared by every encoder and seeded from the clock on first use; SeedGenerator
// makes the keys repeatable.
std::mt19937& Generator() {
    static std::mt19937 generator(
        static_cast<uint32_t>(std::chrono::system_clock::now().time_since_epoch().count()));
    return generator;
}

// XORs runs of bytes against contiguous stretches of the key, so that the
// loop has no division per byte.
void Scramble(const std::vector<uint8_t>& key, int32_t keyLength, int32_t& pos, char* buffer, int count) {
    // A position outside the key wraps into it, negatives included: pos -3 with keyLength 10 gives
    // ((-3 % 10) + 10) % 10 = 7.
    int32_t at = pos >= 0 && pos < keyLength ? pos : ((pos % keyLength) + keyLength) % keyLength;
    while (count > 0) {
        // Each run stops at the key's end, so stretch + i stays inside the key; at then wraps to
        // zero for the next run.
        const int run = std::min(count, keyLength - at);
        const uint8_t* stretch = key.data() + at;
        int i = 0;
        // Eight bytes at a time: a reply of rows is 100 KB.
        for (; i + 8 <= run; i += 8) {
            uint64_t data = 0;
            uint64_t mask = 0;
            std::memcpy(&data, buffer + i, 8);
            std::memcpy(&mask, stretch + i, 8);
            data ^= mask;
            std::memcpy(buffer + i, &data, 8);
        }
        for (; i < run; ++i)
            buffer[i] = static_cast<char>(static_cast<uint8_t>(buffer[i]) ^ stretch[i]);
        buffer += run;
        count -= run;
        at += run;
        if (at == keyLength)
            at = 0;
    }
    pos = at;
}

} // namespace

void TZelWirelessEncoder::SeedGenerator(uint32_t seed) {
    Generator().seed(seed);
}

void TZelWirelessEncoder::SetKeyLength(int n) {
    Key.clear();
    if (n > 0) {
        Key.assign(static_cast<size_t>(n), 0);
        KeyLength = n;
    } else {
        KeyLength = 0;
    }
}

void TZelWirelessEncoder::GenerateKey() {
    // Drawing 0..253 and adding one makes each key byte 1..254, never 0 or 255.
    std::uniform_int_distribution<int> draw(0, 253);
    for (auto& byte : Key)
        byte = static_cast<uint8_t>(draw(Generator()) + 1);
}

void TZelWirelessEncoder::EncodeSend(char* buffer, int count) {
    if (buffer && count > 0 && KeyLength > 0 && Enabled)
        Scramble(Key, KeyLength, SendPos, buffer, count);
}

void TZelWirelessEncoder::DecodeRecv(char* buffer, int count) {
    if (buffer && count > 0 && KeyLength > 0 && Enabled)
        Scramble(Key, KeyLength, RecvPos, buffer, count);
}

std::string TZelWirelessEncoder::Describe() const {
    std::string text = "KeyLength[" + std::to_string(KeyLength) + "]";
    if (KeyLength > 0) {
        text += " HexData[";
        for (int i = 0; i < KeyLength; ++i) {
            // A dash goes before byte 8 and every tenth byte after it: i = 8 gives (8 + 1) % 10 ==
            // 9.
            if ((i + 1) % 10 == 9)
                text += "-";
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02X", Key[static_cast<size_t>(i)]);
            text += hex;
        }
        text += "]";
    }
    return text;
}
