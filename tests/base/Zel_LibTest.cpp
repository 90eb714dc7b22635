/*
 * Tests the helpers of Zel_Lib: reading and writing fixed-width fields in character buffers,
 * turning text into numbers and booleans, escaping text for logs, exception texts, AppendToFile's
 * line format and error reporting, and platform helpers for instance names, version strings and a
 * user store whose Run key is backed by a desktop autostart entry. Tests that change global state,
 * such as the message hook or XDG_CONFIG_HOME, put it back at the end.
 */
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <filesystem>
#include <gtest/gtest.h>
#include <stdexcept>

#include "base/Exception.h"
#include "base/Platform.h"
#include "base/UserRegistry.h"
#include "base/Zel_Lib.h"

namespace {

// Built from an initializer list, so embedded NUL bytes stay in the string where a C string
// literal would end.
std::string Bytes(std::initializer_list<char> bytes) {
    return std::string(bytes);
}

// A field is width bytes from the offset; its text stops at the first NUL, spaces are kept
// untrimmed, and ReadFieldStr moves the position by the full width, 5 here, although only "AB" was
// read.
TEST(FieldCodec, ReadsUpToTheFirstNulAndAlwaysAdvancesByTheWidth) {
    const std::string buffer = Bytes({'A', 'B', '\0', 'C', 'D'});
    EXPECT_EQ(GetFieldStr(buffer.data(), 0, 5), "AB");
    int position = 0;
    EXPECT_EQ(ReadFieldStr(buffer.data(), position, 5), "AB");
    EXPECT_EQ(position, 5);
    EXPECT_EQ(GetFieldStr("     ", 0, 5), "     ");
    EXPECT_EQ(GetFieldStr(std::string(5, '\0').data(), 0, 5), "");
}

// Leading spaces are allowed, trailing ones are not; one sign may come first; anything that is not
// a whole number or lies outside int reads as 0, so 2147483648 gives 0 while -2147483648 is kept.
TEST(FieldCodec, IntegerFieldsTakeOnlyWholeSignedNumbers) {
    struct Case {
        const char* text;
        int value;
    } cases[] = {
        {"   12", 12},
        {"12   ", 0},
        {"00042", 42},
        {"-0005", -5},
        {"+7", 7},
        {"", 0},
        {"abc", 0},
        {"1x", 0},
        {"-", 0},
        {"99999999999", 0},
        {"2147483647", 2147483647},
        {"2147483648", 0},
        {"-2147483648", -2147483647 - 1},
        {"-2147483649", 0},
        {"  -12", -12},
        {"- 1", 0},
        {"000000000000000000007", 7},
    };
    for (const Case& c : cases) {
        const std::string text = c.text;
        EXPECT_EQ(TextToInt(text), c.value) << "[" << text << "]";
    }
    EXPECT_EQ(GetFieldInt(std::string(5, '\0').data(), 0, 5), 0);
    // The text ends at the NUL, so "12" is parsed and the trailing "99" is ignored.
    EXPECT_EQ(GetFieldInt(Bytes({'1', '2', '\0', '9', '9'}).data(), 0, 5), 12);
    // Offset 1 with width 3 reads "234" from "123456".
    EXPECT_EQ(GetFieldInt("123456", 1, 3), 234);
    int position = 3;
    // Reads "00042" starting at 3 and moves the position to 3 + 5 = 8.
    EXPECT_EQ(ReadFieldInt("xxx00042", position, 5), 42);
    EXPECT_EQ(position, 8);
}

TEST(FieldCodec, WritersPadWithNulAndCutToTheWidth) {
    // The sixth byte lies outside every field written below, so it must still be 'x' after each
    // write.
    char buffer[6] = {'x', 'x', 'x', 'x', 'x', 'x'};
    PutFieldStr(buffer, 0, 5, "AB");
    EXPECT_EQ(std::string(buffer, 6), Bytes({'A', 'B', '\0', '\0', '\0', 'x'}));
    PutFieldStr(buffer, 0, 5, "ABCDEFG");
    EXPECT_EQ(std::string(buffer, 6), "ABCDEx");
    // A number too wide for the field keeps its leading digits: 123456 in five places becomes
    // "12345".
    PutFieldInt(buffer, 0, 5, 123456);
    EXPECT_EQ(std::string(buffer, 6), "12345x");
    PutFieldInt(buffer, 0, 5, 42);
    EXPECT_EQ(std::string(buffer, 6), "00042x");
}

TEST(FieldCodec, ZeroPadPutsZerosInFrontOfTheSignAndNeverCuts) {
    // Pads to the width but never cuts, and the zeros go before a minus sign, so -5 in four places
    // is "00-5".
    EXPECT_EQ(ZeroPadInt(42, 5), "00042");
    EXPECT_EQ(ZeroPadInt(123456, 5), "123456");
    EXPECT_EQ(ZeroPadInt(-5, 4), "00-5");
    EXPECT_EQ(ZeroPadInt(0, 0), "0");
}

TEST(TextHelpers, PrintableTextKeepsOneCharacterPerByte) {
    const std::string bytes = Bytes({'\0', 'A', '\n', '\x7f', '\xe9'});
    // A NUL becomes '*', printable ASCII is kept, and a line feed, DEL or a byte above 0x7f each
    // become '.', one output character per input byte.
    EXPECT_EQ(PrintableText(bytes.data(), 5), "*A...");
    EXPECT_EQ(PrintableText(bytes.data(), 0), "");
}

TEST(TextHelpers, EscapeControlsKeepsEveryTextOnOneVisibleLine) {
    const std::pair<std::string, std::string> cases[] = {
        {"anna", "anna"},
        {"anna\nDec-13 07:49:00: Device [SN-77]", "anna\\nDec-13 07:49:00: Device [SN-77]"},
        {"a\r\tb", "a\\r\\tb"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"del\x7f", "del\\x7f"},
        {"C:\\path\\n", "C:\\\\path\\\\n"}, // a backslash that could pass for an escape
        {"J\xC3\xBCrgen \xE2\x82\xAC", "J\xC3\xBCrgen \xE2\x82\xAC"}, // UTF-8 stays
        {"\xC2\x85next", "\\u0085next"},                              // C1 next line
        {"\xC2\x9B[31m", "\\u009b[31m"},                              // C1 CSI
        {"a\xE2\x80\xA8z", "a\\u2028z"},                              // line separator
        {"evil\xE2\x80\xAEtxt.exe", "evil\\u202etxt.exe"},            // right-to-left override
        {"\xF3\xA0\x80\x81", "\\U000e0001"},                          // format character beyond 16 bits
        {"\xff\xfe", "\\xff\\xfe"},
        {"\xC3", "\\xc3"},                            // cut short
        {"\xC0\x8A", "\\xc0\\x8a"},                   // overlong line feed
        {"\xED\xA0\x80", "\\xed\\xa0\\x80"},          // surrogate
        {"\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"}, // beyond U+10FFFF
    };
    for (const auto& [text, escaped] : cases)
        EXPECT_EQ(EscapeControls(text), escaped) << text;
}

TEST(TextHelpers, BooleansAreCaseSensitive) {
    for (const char* yes : {"Y", "1", "True", "TRUE"})
        EXPECT_TRUE(TextToBool(yes)) << yes;
    // Lowercase forms, "yes", "0", an empty text and a leading space are all false.
    for (const char* no : {"y", "true", "N", "", "0", "yes", " Y"})
        EXPECT_FALSE(TextToBool(no)) << no;
    EXPECT_EQ(BoolToYN(true), "Y");
    EXPECT_EQ(BoolToYN(false), "N");
}

// ExceptionText uses the overridden ClassName as prefix.
class EDemoError : public Exception {
public:
    using Exception::Exception;
    const char* ClassName() const override { return "EDemoError"; }
};

TEST(TextHelpers, ExceptionTextNamesEveryClassButThePlainOne) {
    EXPECT_EQ(ExceptionText(Exception("plain")), "plain");
    EXPECT_EQ(ExceptionText(EDemoError("typed")), "EDemoError: typed");
    EXPECT_EQ(ExceptionText(std::runtime_error("std")), "std::runtime_error: std");
    // With no exception in flight the text is "no exception"; inside a catch block the current
    // exception is named.
    EXPECT_EQ(ExceptionText(), "no exception");
    try {
        throw EDemoError("inside");
    } catch (...) {
        EXPECT_EQ(ExceptionText(), "EDemoError: inside");
    }
}

TEST(TextHelpers, AddTrailingSlash) {
    EXPECT_EQ(AddTrailingSlash(""), "");
    EXPECT_EQ(AddTrailingSlash("/tmp/"), "/tmp/");
    EXPECT_EQ(AddTrailingSlash("C:\\Data\\"), "C:\\Data\\");
    // A path that already uses backslashes gains a backslash, not a slash.
    EXPECT_EQ(AddTrailingSlash("C:\\Data"), "C:\\Data\\");
}

// A file that cannot be opened reads as empty.
QByteArray ReadAll(const QString& name) {
    QFile file(name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(AppendToFile, WritesCrLfLinesWithAnOptionalStamp) {
    QTemporaryDir dir;
    const std::string name = dir.filePath(QStringLiteral("log.txt")).toStdString();
    // The empty file name writes nothing, so the file gets two CR LF lines and the split yields
    // three pieces, the last one empty.
    AppendToFile(name, "plain", false);
    AppendToFile(name, "", true);
    AppendToFile("", "ignored", false);
    const QByteArray text = ReadAll(QString::fromStdString(name));
    const QList<QByteArray> lines = text.split('\n');
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[0], "plain\r");
    // "Mmm-dd hh:nn:ss: " and nothing else.
    EXPECT_TRUE(QString::fromLatin1(lines[1]).contains(
        QRegularExpression(QStringLiteral("^[A-Z][a-z]{2}-\\d\\d \\d\\d:\\d\\d:\\d\\d: \\r$"))))
        << lines[1].toStdString();
}

// The hook logs to the same failing file, as a message box would; three failing calls plus that
// nested one still show a single message.
TEST(AppendToFile, ReportsAFailingFileOnceUntilItWorksAgain) {
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("missing"));
    const std::string name = (folder + QStringLiteral("/log.txt")).toStdString();
    std::vector<std::string> shown;
    Platform::SetMessageHook([&](const std::string& text) {
        shown.push_back(text);
        // A message box runs a nested loop in which more lines are logged.
        AppendToFile(name, "nested", true);
    });
    for (int i = 0; i < 3; ++i)
        AppendToFile(name, "line", true);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].rfind("AppendToFile: Error: " + name + ": ", 0), 0u) << shown[0];

    // One successful write resets the report, so the failure after the folder is removed again is
    // shown a second time.
    QDir().mkpath(folder);
    AppendToFile(name, "works", false);
    QDir(folder).removeRecursively();
    AppendToFile(name, "fails again", false);
    EXPECT_EQ(shown.size(), 2u);
    Platform::SetMessageHook(nullptr);
}

TEST(PlatformHelpers, InstanceNameAndVersionComeFromTheExecutable) {
    const std::string path = Platform::ExecutablePath();
    ASSERT_FALSE(path.empty());
    // With no config file the name is the executable path with each '/' replaced by ';'.
    std::string expected = path;
    for (char& c : expected)
        if (c == '/')
            c = ';';
    EXPECT_EQ(GetInstanceMutexName(), expected);
    // A configuration file of the command line is part of the name, by its canonical path.
    QTemporaryDir dir;
    const std::string folder = dir.path().toStdString();
    QDir().mkpath(QString::fromStdString(folder + "/sub"));
    AppendToFile(folder + "/a.ini", "", false);
    std::filesystem::create_symlink(folder + "/a.ini", folder + "/link.ini");
    // With a config file, "|" and its canonical path are added, so a ".." detour or a symbolic
    // link to the same file yields the same name and another file does not.
    std::string withConfig = path + "|" + std::filesystem::canonical(folder).string() + "/a.ini";
    for (char& c : withConfig)
        if (c == '/')
            c = ';';
    EXPECT_EQ(GetInstanceMutexName(folder + "/a.ini"), withConfig);
    EXPECT_EQ(GetInstanceMutexName(folder + "/sub/../a.ini"), withConfig);
    EXPECT_EQ(GetInstanceMutexName(folder + "/link.ini"), withConfig);
    EXPECT_NE(GetInstanceMutexName(folder + "/b.ini"), withConfig);
    // An empty value name and FileVersion both give ZEL_VERSION_STRING, the full version has four
    // dot-separated parts, and an unknown name gives "".
    EXPECT_EQ(GetVersionInfoString(""), ZEL_VERSION_STRING);
    EXPECT_EQ(GetVersionInfoString("FileVersion"), ZEL_VERSION_STRING);
    const std::string version = GetVersionInfoString();
    EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 3) << version;
    EXPECT_EQ(GetVersionInfoString("NoSuchValue"), "");
}

TEST(PlatformHelpers, UserStoreAndAutostartEntry) {
    QTemporaryDir dir;
    const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    // Points the user store at the temporary folder so the test touches no real settings.
    qputenv("XDG_CONFIG_HOME", dir.path().toLocal8Bit());
    const std::string run = "\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

    EXPECT_EQ(ReadUserRegString("\\Software\\Zel", "Missing"), "");
    WriteUserRegString("\\Software\\Zel", "Value", "text");
    EXPECT_EQ(ReadUserRegString("\\Software\\Zel", "Value"), "text");

    EXPECT_EQ(ReadUserRegString(run, "Zel Wireless Server"), "");
    // A value under the Run key is kept as a desktop entry in the autostart folder whose Exec line
    // holds the command, and writing an empty value deletes that entry.
    WriteUserRegString(run, "Zel Wireless Server", "/opt/zel/ZelWireless");
    const QString entry = dir.filePath(QStringLiteral("autostart/zel-wireless-server.desktop"));
    EXPECT_TRUE(ReadAll(entry).contains("Exec=/opt/zel/ZelWireless"));
    EXPECT_EQ(ReadUserRegString(run, "Zel Wireless Server"), "/opt/zel/ZelWireless");
    // Removing the desktop entry by hand turns autostart off as far as we can tell.
    QFile::remove(entry);
    EXPECT_EQ(ReadUserRegString(run, "Zel Wireless Server"), "");
    WriteUserRegString(run, "Zel Wireless Server", "");
    EXPECT_FALSE(QFile::exists(entry));

    if (saved.isNull())
        qunsetenv("XDG_CONFIG_HOME");
    else
        qputenv("XDG_CONFIG_HOME", saved);
}

} // namespace
