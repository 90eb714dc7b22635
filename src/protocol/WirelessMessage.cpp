/*
 * Frames wire messages as a fixed 17-byte header ("ZW", a Y/N out-of-band flag, a 9-byte type and
 * a 5-digit length) followed by DataLength payload bytes. Reading fills Header and then Payload
 * through Reserve and Received, and ParseHeader switches the target buffer by setting
 * HeaderComplete. Sending appends fixed-width fields to Payload through NextField, after which
 * BuildHeader writes the header from DataLength. Clear resets positions and counts but keeps
 * buffer storage, so one message object serves frame after frame.
 */
#include "protocol/WirelessMessage.h"

#include <charconv>
#include <cstring>

#include "base/Exception.h"
#include "base/Zel_EventLogger.h"
#include "base/Zel_Lib.h"

// Does not move Position: the caller advances it once the bytes are written. For example, with
// Size 17, Position 10 and count 10, the storage grows to 20. A later growth can move the storage
// and invalidate the pointer returned here.
char* TZelByteBuffer::Reserve(int count) {
    if (Size() < Position + count)
        Resize(Position + count);
    return Data() + Position;
}

TZelWirelessMessage::TZelWirelessMessage() {
    Clear();
}

void TZelWirelessMessage::Clear() {
    HeaderId = "ZW";
    OutOfBand = false;
    MessageType.clear();
    DataLength = 0;
    // The header always has its full 17 bytes, so BuildHeader can write into Data() directly and
    // Describe can print all of them.
    Header.Resize(ZEL_HEADER_SIZE);
    Header.Position = 0;
    PayloadCount = 0;
    Payload.Position = 0;
    BytesRead = 0;
    HeaderComplete = false;
}

std::string TZelWirelessMessage::Describe() const {
    return "hi[" + HeaderId + "] oob[" + BoolToYN(OutOfBand) + "] mt[" + MessageType + "] dl[" +
           std::to_string(DataLength) + "] buf[" + PrintableText(Header.Data(), ZEL_HEADER_SIZE) + "]";
}

void TZelWirelessMessageRead::ParseHeader() {
    int position = 0;
    const char* bytes = Header.Data();
    // Fields are read in wire order, 2 + 1 + 9 + 5 = 17 bytes, at the offsets BuildHeader writes.
    HeaderId = ReadFieldStr(bytes, position, 2);
    OutOfBand = TextToBool(ReadFieldStr(bytes, position, 1));
    MessageType = ReadFieldStr(bytes, position, 9);
    // The raw digits are taken before the integer read, so the error can quote what was sent.
    const std::string lengthText = GetFieldStr(bytes, position, 5);
    DataLength = ReadFieldInt(bytes, position, 5);
    if (HeaderId != "ZW") {
        std::string message = "Invalid HeaderId [" + HeaderId + "]";
        if (GetVerbose())
            message += " in [" + Describe() + "]";
        throw Exception(message);
    }
    // A negative length could never complete: refuse it like a bad identifier.
    if (DataLength < 0) {
        std::string message = "Invalid DataLength [" + lengthText + "]";
        if (GetVerbose())
            message += " in [" + Describe() + "]";
        throw Exception(message);
    }
    // Set only once both checks pass, so a refused header keeps Reserve and Received on the header
    // buffer.
    HeaderComplete = true;
}

char* TZelWirelessMessageRead::Reserve(int32_t count) {
    // ParseHeader must run between the header's last Received and the first payload Reserve, or
    // payload bytes would land in Header.
    return (HeaderComplete ? Payload : Header).Reserve(count);
}

void TZelWirelessMessageRead::Received(int32_t count) {
    if (HeaderComplete) {
        Payload.Position += count;
        PayloadCount += count;
    } else {
        Header.Position += count;
    }
    // BytesRead covers header and payload together; HeaderWanted computes 17 - BytesRead from it.
    BytesRead += count;
}

// Unlike TZelByteBuffer::Reserve, this counts the bytes as appended at once. The pointer is valid
// only until the payload grows again.
char* TZelWirelessMessageSend::NextField(int count) {
    char* field = Payload.Reserve(count);
    Payload.Position += count;
    PayloadCount += count;
    return field;
}

void TZelWirelessMessageSend::AppendText(const std::string& text, int width) {
    if (width <= 0)
        return;
    char* field = NextField(width);
    // An over-long text keeps width - 1 characters so that the field ends in a NUL.
    const size_t copied =
        text.size() > static_cast<size_t>(width) ? static_cast<size_t>(width - 1) : text.size();
    std::memcpy(field, text.data(), copied);
    std::memset(field + copied, 0, static_cast<size_t>(width) - copied);
}

// AppendText of ZeroPadInt, written in place without building the text.
void TZelWirelessMessageSend::AppendInt(int number, int width) {
    if (width <= 0)
        return;
    PutInt(NextField(width), number, width);
}

void TZelWirelessMessageSend::PutInt(char* field, int number, int width) {
    char digits[16];
    const auto converted = std::to_chars(digits, digits + sizeof digits, number);
    const int length = static_cast<int>(converted.ptr - digits);
    // For example, 42 in width 5 becomes "00042"; 123456 in width 3 becomes "12" and a NUL.
    if (length <= width) {
        std::memset(field, '0', static_cast<size_t>(width - length));
        std::memcpy(field + (width - length), digits, static_cast<size_t>(length));
    } else {
        std::memcpy(field, digits, static_cast<size_t>(width - 1));
        field[width - 1] = '\0';
    }
}

void TZelWirelessMessageSend::AppendBytes(const char* bytes, int count) {
    if (count <= 0)
        return;
    std::memcpy(NextField(count), bytes, static_cast<size_t>(count));
}

void TZelWirelessMessageSend::BuildHeader() {
    // The length field has only five digits, so anything above 99999 could not be stated.
    if (DataLength > ZEL_MAX_PAYLOAD || DataLength < 0)
        throw Exception("Payload of " + std::to_string(DataLength) +
                        " bytes is too long for a frame (at most " + std::to_string(ZEL_MAX_PAYLOAD) + ")");
    char* bytes = Header.Data();
    PutFieldStr(bytes, 0, 2, "ZW");
    PutFieldStr(bytes, 2, 1, BoolToYN(OutOfBand));
    PutFieldStr(bytes, 3, 9, MessageType);
    PutFieldInt(bytes, 12, 5, DataLength);
}
