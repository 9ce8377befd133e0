/*
 * Checks two rules about file names on plain strings, with no disk involved. The first two tests
 * hold names on either side of what is_safe_name accepts, often near neighbours such as COM0 and
 * COM1. The last compares same_file_key in pairs of names; the tests share no state.
 */
#include <gtest/gtest.h>

#include <string>

#include "names/safe_name.h"

namespace {

TEST(SafeName, OrdinaryNamesAreAccepted)
{
    // Several are near misses of the refusals below: COM10 is no device name while COM1 is, and
    // a~1.text has four letters after the dot, so it is no 8.3 short name as A~1.DL can be.
    for (const std::string name : {"launcher.exe", "a.dll", "sub/dir/x.dll", "sub\\x.dll", "with space.dll",
                                   "\xc3\xa9t\xc3\xa9.dll", "..a", "a..b/c", ".hidden", "CONSOLE.dll",
                                   "COM0", "COM10.dll", "LPT", "x.tessel-partial.dll", "nul-free.txt",
                                   "my~file.dll", "long~name1.dll", "a~1.text", "~", "COM\xc2\xb4", "COM\xc2\xb9x"})
        EXPECT_TRUE(is_safe_name(name)) << name;
}

TEST(SafeName, NamesThatLeaveTheFolderOrNameNoFileAreRefused)
{
    // The length of 3 keeps the zero byte and what follows it; from the literal alone the string
    // would end after the first letter.
    const std::string with_nul("a\0b", 3);
    for (const std::string name : {"", "/etc/passwd", "\\windows\\x.dll", "C:x.dll", "c:\\x", "a.dll:stream",
                                   "..", "../x", "..\\x", "a/../../x", "a\\..\\..\\x", "a/..", "./x", "a/./b",
                                   "a/", "a//b", "CON", "con", "NUL.txt", "nul .dll", "sub/AUX", "prn.dll", "COM1",
                                   "lpt9.log", "CONIN$", "conout$.x", "x.dll.tessel-partial", "x.dll.tessel-resume",
                                   // Another spelling of another file on Windows:
                                   "a..", "x.dll.", "x.dll ", "sub./x.dll", "sub /x.dll", "LAUNCH~1.EXE",
                                   "files~12", "A~1.DL", "x.dll.TESSEL-PARTIAL", "x.Tessel-Resume",
                                   "COM\xc2\xb9", "lpt\xc2\xb3.txt", "com\xc2\xb2 .dll"})
        EXPECT_FALSE(is_safe_name(name)) << name;
    // Checked apart, because the list above is built from bare literals, which would be cut at the
    // zero byte.
    EXPECT_FALSE(is_safe_name(with_nul));
}

// Names that Windows may open as one file share a key; others do not.
TEST(SameFileKey, NamesThatMayBeOneFileOnWindowsShareAKey)
{
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"A.dll", "a.dll", true},
        {"x.dll", "x.dll.", true},
        {"x.dll", "x.dll . .", true},
        {"sub/X.dll", "SUB\\x.dll", true},
        {"sub./x.dll", "sub/x.dll", true},
        {"\xc3\x89t\xc3\xa9.dll", "\xc3\xa9t\xc3\xa9.dll", true},  // case outside ASCII: taken as one
        {"a.dll", "b.dll", false},
        {"a.dll", "a.dl", false},
        {".x", "x", false},
        {"a b.dll", "ab.dll", false},
        {"sub/x.dll", "subx.dll", false},
        {"\xc3\xa9.dll", "e.dll", false},
    };
    // Only whether the two keys are equal counts, so the key's own spelling is left open.
    for (const auto& c : cases)
        EXPECT_EQ(same_file_key(c.a) == same_file_key(c.b), c.same) << c.a << " | " << c.b;
}

}  // namespace
